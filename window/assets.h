#pragma once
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
