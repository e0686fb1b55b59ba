#include "window/app/run.h"

#include "base/version.h"
#include "proto/records.h"
#include "window/assets.h"

#include <SDL_image.h>

#include <future>
#include <string>
#include <utility>

namespace tunelov::app {

void GameLoop::Update(const Input& in) {
    if (beforeFirstTick_) {
        std::exchange(beforeFirstTick_, nullptr)(g_);
    }
    app::Update(g_, in);
}

void GameLoop::Draw(Canvas& c) {
    app::Draw(g_, c);
}

namespace {

constexpr std::string_view helpText =
    R"(Použití: tunelov-dovu [--help | --version | --pozorovatel]

Tunelov – kopej, hledej, najdi kamarády. Hra pro celou třídu v jedné místní síti:
napiš jméno, vyber zvíře a založ místnost, nebo se připoj k místnosti kamaráda.

Volby:
  --help      vypíše tuhle nápovědu
  --version   vypíše verzi hry
  --pozorovatel
              okno se do místností připojuje jako pozorovatel: celá mapa
              pro projektor, bez hraní

Proměnné prostředí (pro přípravu třídy):
  TUNELOV_JMENO=Eva            jméno už napsané
  TUNELOV_ZVIRE=liska          zvíře už vybrané: mravenec, zizala, jezevec, mys,
                               kralik, krecek, liska nebo jezek
  TUNELOV_ADRESA=192.168.1.10  spolu se jménem se hned připojí do místnosti
  TUNELOV_ZVUK=0               hra začne potichu (klávesa M zvuk zapne i vypne)
  TUNELOV_POZOROVATEL=1        okno jen pozoruje (jako --pozorovatel)
  TUNELOV_TOKEN=…              token místnosti: pozorovatel dostane klávesy učitele

Porty: TCP 4747 (hra) a UDP 4748 (hledání místností v síti).
)";

int fail(std::ostream& errors, std::string_view line) {
    errors << line << '\n';
    return 1;
}

std::string animalKeys() {
    std::string keys;
    for (const proto::Animal& a : proto::Animals) {
        keys += keys.empty() ? "" : ", ";
        keys += a.Key;
    }
    return keys;
}

// The row of the animal key, or the default row after saying why on errors.
int presetAnimal(std::string_view key, std::ostream& errors) {
    for (std::size_t i = 0; i < proto::Animals.size(); ++i) {
        if (proto::Animals[i].Key == key) {
            return static_cast<int>(i);
        }
    }
    errors << "TUNELOV_ZVIRE: zvíře „" << key << "“ neznám, vyber jedno z: " << animalKeys()
           << ". Začínám s mravencem.\n";
    return 0;
}

bool presetMuted(std::string_view value, std::ostream& errors) {
    switch (soundPreset(value)) {
    case SoundPreset::Muted:
        return true;
    case SoundPreset::On:
        return false;
    case SoundPreset::Unknown:
        break;
    }
    errors << "TUNELOV_ZVUK: hodnotě „" << value
           << "“ nerozumím (0 = potichu, 1 = se zvukem), zvuk nechávám zapnutý.\n";
    return false;
}

using SoundOpening = std::future<Result<std::shared_ptr<audio::Sink>>>;

// An audio device can take a good part of a second to open (and the effects are made with it),
// so it opens on a thread of its own beside the first frame and joins the game at its first tick.
SoundOpening openSound(const RunOptions& opts) {
    if (!opts.sound) {
        return {};
    }
    return std::async(std::launch::async, [open = opts.sound] {
        auto sink = open();
        // SDL keeps per-thread data (the text of its last error) for threads it did not start;
        // this one ends with the opening, so its data goes with it.
        SDL_TLSCleanup();
        return sink;
    });
}

std::shared_ptr<audio::Sink> takeSound(SoundOpening& opening, std::ostream& errors) {
    if (!opening.valid()) {
        return nullptr;
    }
    auto sink = opening.get();
    if (!sink) {
        errors << "Zvuk nejde pustit, hra poběží potichu (" << sink.error().text << ").\n";
        return nullptr;
    }
    return std::move(sink).value();
}

// The crystal, one of the game's own pictures, as the window's icon; the window manager scales
// it to the sizes it shows. A window without an icon still works, so failures are ignored.
void setIcon(SDL_Window* w, const AssetLookup& assets) {
    const std::span<const std::byte> png = assets("img/krystal.png");
    SDL_RWops* rw =
        png.empty() ? nullptr : SDL_RWFromConstMem(png.data(), static_cast<int>(png.size()));
    if (rw == nullptr) {
        return;
    }
    const SurfacePtr icon(IMG_LoadPNG_RW(rw));
    SDL_RWclose(rw);
    if (icon) {
        SDL_SetWindowIcon(w, icon.get());
    }
}

bool offscreenDriver() {
    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string_view d = driver ? driver : "";
    return d.empty() || d == "offscreen" || d == "dummy";
}

// The start-up presets (environment and command line) applied to a new game record.
void applyRunOptions(Game& g, RunOptions& opts, std::ostream& errors) {
    g.opts = std::move(opts.game);
    if (!opts.zvire.empty()) {
        g.animal = presetAnimal(opts.zvire, errors);
    }
    g.sound.muted = presetMuted(opts.zvuk, errors);
    g.watch = opts.pozorovatel || opts.pozorovatelEnv == "1";
    g.hostToken = std::string(opts.token);
    ApplyPresets(g, opts.jmeno, opts.adresa);
}

// The game in the opened display until the window closes; the sound joins once it is open.
int play(Display& display, RunOptions& opts, SoundOpening& sound, std::ostream& errors) {
    Game g;
    applyRunOptions(g, opts, errors);
    GameLoop handler(g, [&](Game& game) { game.sound.sink = takeSound(sound, errors); });
    const Result<void> ran = opts.loop ? opts.loop(display, handler, g) : display.Run(handler);
    if (!ran) {
        return fail(errors, ran.error().text);
    }
    return 0;
}

} // namespace

int RunProgram(RunOptions opts, std::ostream& errors) {
    // The window stays hidden until the loop runs: the pictures need its renderer, and a
    // preset room is joined before anything shows.
    auto display = Display::Open(std::move(opts.display));
    if (!display) {
        return fail(errors, "Tunelov potřebuje obrazovku, ale okno nejde otevřít (" +
                                display.error().text + ").");
    }
    if (opts.needScreen && offscreenDriver()) {
        return fail(errors, "Tunelov potřebuje obrazovku: tady žádná není, spusť hru na počítači "
                            "s grafickým prostředím.");
    }
    SoundOpening sound = openSound(opts);
    const AssetLookup assets = opts.assets ? opts.assets : AssetsFrom(BuiltinAssets());
    auto kit = InitKit((*display)->Renderer(), assets);
    if (!kit) {
        return fail(errors, kit.error().text);
    }
    setIcon((*display)->Window(), assets);
    return play(**display, opts, sound, errors);
}

Result<std::shared_ptr<audio::Sink>> OpenAudio() {
    auto p = audio::Player::Open();
    if (!p) {
        return p.error();
    }
    return std::shared_ptr<audio::Sink>(std::move(p).value());
}

namespace {

// A command line the window does not take: what is wrong with it, and the exit status.
int refuseArgs(std::span<const std::string_view> args, std::ostream& errors) {
    const std::string_view a = args[0];
    if (a == "--help" || a == "-h" || a == "--version" || a == "--pozorovatel") {
        errors << "tunelov-dovu: " << a << " nechce nic dalšího, ne „" << args[1]
               << "“ (nápověda: tunelov-dovu --help)\n";
    } else {
        errors << "tunelov-dovu: " << (a.starts_with('-') ? "neznámá volba" : "nečekaný argument")
               << " „" << a << "“ (nápověda: tunelov-dovu --help)\n";
    }
    return 2;
}

} // namespace

std::optional<int> HandleArgs(std::span<const std::string_view> args, std::ostream& out,
                              std::ostream& errors, bool* watch) {
    if (args.empty()) {
        return std::nullopt;
    }
    const std::string_view a = args[0];
    if (args.size() > 1) {
        return refuseArgs(args, errors);
    }
    if (a == "--pozorovatel") {
        if (watch) {
            *watch = true;
        }
        return std::nullopt;
    }
    if (a == "--help" || a == "-h") {
        out << helpText;
        return 0;
    }
    if (a == "--version") {
        out << "tunelov-dovu " << Version << '\n';
        return 0;
    }
    return refuseArgs(args, errors);
}

} // namespace tunelov::app
