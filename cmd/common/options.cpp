#include "cmd/common/options.h"

#include "base/version.h"

namespace tunelov::cmd {

namespace {

const Option* find(std::span<const Option> options, std::string_view name) {
    for (const Option& o : options) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

// The value of option o, written after "=" (at eq) or as the next argument, which i then moves
// past.
std::optional<std::string> takeValue(const Option& o, std::string_view arg, std::size_t eq,
                                     int argc, char** argv, int& i) {
    if (eq != std::string_view::npos) {
        return o.take(arg.substr(eq + 1));
    }
    if (i + 1 >= argc) {
        return "volbě " + std::string(arg) + " chybí hodnota";
    }
    return o.take(argv[++i]);
}

// One argument (and the value after it, when the option takes one and it is not written with
// "="); advances i past what it used. The reason when the line cannot be taken.
std::optional<std::string> takeOne(const Program& p, std::span<const Option> options, int argc,
                                   char** argv, int& i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
        return p.positional ? p.positional(arg) : "neznámá volba " + std::string(arg);
    }
    const auto eq = arg.find('=');
    const Option* o = find(options, arg.substr(0, eq));
    if (o == nullptr || (!o->value && eq != std::string_view::npos)) {
        return "neznámá volba " + std::string(arg);
    }
    if (!o->value) {
        return o->take({});
    }
    return takeValue(*o, arg, eq, argc, argv, i);
}

// --help or --version anywhere on the line is answered at once, whatever else the line says.
std::optional<int> answerAtOnce(const Program& p, int argc, char** argv, std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out << p.usage;
            return 0;
        }
        if (arg == "--version") {
            out << p.name << ' ' << Version << '\n';
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace

Take Into(std::string& to) {
    return [&to](std::string_view v) -> std::optional<std::string> {
        to = v;
        return std::nullopt;
    };
}

Take Switch(bool& on) {
    return [&on](std::string_view) -> std::optional<std::string> {
        on = true;
        return std::nullopt;
    };
}

std::optional<int> ParseCommandLine(const Program& p, std::span<const Option> options, int argc,
                                    char** argv, std::ostream& out, std::ostream& errors) {
    if (const auto status = answerAtOnce(p, argc, argv, out)) {
        return status;
    }
    for (int i = 1; i < argc; ++i) {
        if (const auto why = takeOne(p, options, argc, argv, i)) {
            errors << p.name << ": " << *why << '\n' << p.hint;
            return 2;
        }
    }
    return std::nullopt;
}

} // namespace tunelov::cmd
