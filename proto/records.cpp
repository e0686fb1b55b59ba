/*
 * Turns text keys into fixed values: an unknown animal still yields a row, while an unknown
 * direction yields nothing.
 */
#include "proto/records.h"

namespace tunelov::proto {

const Animal& AnimalByKey(std::string_view key) {
    for (const Animal& a : Animals) {
        if (a.Key == key) {
            return a;
        }
    }
    return Animals[0];
}

std::optional<Dir> DirByLetter(std::string_view letter) {
    // Must precede letter[0], which is undefined on an empty view; it also keeps "up" from passing
    // as 'u'.
    if (letter.size() != 1) {
        return std::nullopt;
    }
    switch (letter[0]) {
    case 'u':
        return Dir{0, -1};
    case 'd':
        return Dir{0, 1};
    case 'l':
        return Dir{-1, 0};
    case 'r':
        return Dir{1, 0};
    default:
        return std::nullopt;
    }
}

} // namespace tunelov::proto
