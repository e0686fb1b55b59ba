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

#include "window/display/display.h"
#include "window/kit/kit.h"

namespace tunelov::app::kit_detail {

// One rendered line: a texture in the line's colour, and where it sits against the pen.
struct TextLine {
    Texture tex;
    double advance = 0; // measured width, used for alignment
    int lift = 0;       // rows the surface grew above the ascent line for tall glyphs
    int cutFor = 0;     // the text was wider than this canvas width and is shown cut; 0: whole
    int pad = 0;        // an outlined line's border around the glyphs, in pixels
};

// Rendered lines by (face, pixel size, colour, text), least recently drawn evicted first. Display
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
    // Measured widths in pixels by (font, text), for short texts.
    std::unordered_map<std::string, int> widths;
    // Anti-aliased shapes (discs, gems) by (kind, radius in 1/100 px, centre fraction in 1/4 px
    // on x and y, colour).
    std::map<std::array<int, 5>, Texture> shapes;
    // Opaque tiles of one colour by 0xRRGGBB, that the software renderer copies rectangles from.
    std::map<std::uint32_t, Texture> solids;
    bool software = false; // SDL's software renderer: rectangles are copied, not filled
    // Pictures already scaled to a whole size, by (name, size): a frame's 450 squares become
    // plain copies instead of filtered stretches.
    std::map<std::string, std::map<int, Texture>, std::less<>> scaled;
    // The projector's map, one texel a square (pixelImage), refilled every frame it is drawn.
    Texture pixels;
    // Offscreen images kept by key (and size and scale) for the next frames, newest first.
    std::list<std::pair<std::string, Texture>> kept;
    // The scale of the frame being drawn (FitFrame): text is measured at the size it is drawn.
    double scale = 1;
    std::vector<DrawnText>* record = nullptr; // tests: every text drawn, when set
};

// SDL's software blitter copies rows that start on a 16-byte boundary with streaming stores and a
// fence after every row, which makes an unblended copy of a 40-pixel square twenty times slower
// than one that starts elsewhere. Images the kit copies unblended (scaled pictures, solid tiles)
// keep a spare first column and are copied from column 1, so no copy takes that path.
inline constexpr int plainCopyColumn = 1;

// The installed state, or nullptr before InitKit and after its handle went.
KitState* State();
// The state when the canvas draws on the kit's renderer, else nullptr (nothing is drawn).
KitState* StateFor(const Canvas& c);
void Install(std::unique_ptr<KitState> s);
void Uninstall();

// Pixels of the image per logical pixel when measuring text: the kit's frame scale.
double MeasureScale();

// The face at a pixel size, opened on first use; nullptr if FreeType refuses it.
TTF_Font* FontAt(KitState& s, Face face, int px);
// Opens a face from bytes to check it decodes; the error is SDL_ttf's text.
Result<FontPtr> OpenFace(std::span<const std::byte> bytes, int px);

} // namespace tunelov::app::kit_detail
