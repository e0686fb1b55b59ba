#pragma once

// The fonts and pictures built into the program: a read-only table the build makes, so the game
// never opens a file at run time (and has no path an outsider could change). Any thread; it never
// changes and cannot fail; a path it does not hold is simply absent, and the kit's loader
// reports that as a start-up error.

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tunelov::app {

// Read-only files built into the program, by path ("fonts/Andika-Regular.ttf", "img/hlina.png").
// The table is made by the build (cmake/embed.cmake) from the files under cmd/tunelov-dovu/; its
// spans point into the executable's read-only data and stay valid for the whole process.
using AssetTable = std::map<std::string, std::span<const unsigned char>, std::less<>>;

// The table of every built-in file. Safe to call from any thread; it never changes.
const AssetTable& BuiltinAssets();

} // namespace tunelov::app
