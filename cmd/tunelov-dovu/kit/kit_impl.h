#pragma once

// The kit's program-wide state, shared by its source files and by nothing else.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/tunelov-dovu/display/display.h"
#include "cmd/tunelov-dovu/kit/kit.h"

namespace tunelov::app::kit_detail {

// One rendered line: a white texture tinted per draw, and where it sits against the pen.
struct TextLine {
    Texture tex;
    double advance = 0; // measured width, used for alignment
    int lift = 0;       // rows the surface grew above the ascent line for tall glyphs
    int cutFor = 0;     // the text was wider than this canvas width and is shown cut; 0: whole
};

// Rendered lines by (face, pixel size, text), least recently drawn evicted first. Display
// thread only.
class TextCache {
public:
    // The cached line, or nullptr when there is none.
    const TextLine* Find(const std::string& key);
    const TextLine* Put(std::string key, TextLine line);
    std::size_t Size() const { return index_.size(); }

private:
    using Entry = std::pair<std::string, TextLine>;
    std::list<Entry> order_; // front = most recently drawn
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// A face: its file's bytes (kept, since FreeType reads them lazily) and one font per pixel size.
struct FaceFonts {
    std::vector<std::byte> bytes;
    std::map<int, FontPtr> bySize;
};

struct KitState {
    std::uint64_t id = 0; // counts installations, so an old handle can tell it was replaced
    SDL_Renderer* r = nullptr;
    std::array<FaceFonts, 3> faces;
    std::map<std::string, Texture, std::less<>> sprites;
    Texture white;                 // 3 × 3 opaque white
    SDL_Rect whiteSrc{1, 1, 1, 1}; // whitePixel: its centre texel
    TextCache text;
    // White anti-aliased discs by (radius in 1/100 px, centre fraction in 1/4 px on x and y),
    // tinted per draw: a blit is far cheaper than a blended triangle fan on slow renderers.
    std::map<std::array<int, 3>, Texture> discs;
    // Pictures already scaled to a whole size, by (name, size): a frame's 450 squares become
    // plain copies instead of filtered stretches.
    std::map<std::string, std::map<int, Texture>, std::less<>> scaled;
};

// The installed state, or nullptr before InitKit and after its handle went.
KitState* State();
// The state when the canvas draws on the kit's renderer, else nullptr (nothing is drawn).
KitState* StateFor(const Canvas& c);
void Install(std::unique_ptr<KitState> s);
void Uninstall();

// The face at a pixel size, opened on first use; nullptr if FreeType refuses it.
TTF_Font* FontAt(KitState& s, Face face, int px);
// Opens a face from bytes to check it decodes; the error is SDL_ttf's text.
Result<FontPtr> OpenFace(std::span<const std::byte> bytes, int px);

} // namespace tunelov::app::kit_detail
