#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace probe {

namespace {

// --- the font ---------------------------------------------------------------------
// 5 pixels wide (bit 4 the leftmost), 8 rows: capitals and digits in rows 0
// to 6, descenders in row 7. Printable ASCII from the space on.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphRows = 8;
constexpr int kAdvance = kGlyphWidth + 1;
constexpr unsigned char kFirstGlyph = 32;
constexpr unsigned char kGlyphs[][kGlyphRows] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // space
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04, 0x00},  // !
    {0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // "
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A, 0x00},  // #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04, 0x00},  // $
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03, 0x00},  // %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D, 0x00},  // &
    {0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // quote
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02, 0x00},  // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08, 0x00},  // )
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00, 0x00},  // *
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00, 0x00},  // +
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04, 0x08},  // ,
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00},  // .
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00, 0x00},  // /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E, 0x00},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F, 0x00},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E, 0x00},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02, 0x00},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E, 0x00},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E, 0x00},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08, 0x00},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E, 0x00},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C, 0x00},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00, 0x00},  // :
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08, 0x00},  // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02, 0x00},  // <
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00, 0x00},  // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08, 0x00},  // >
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04, 0x00},  // ?
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E, 0x00},  // @
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11, 0x00},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E, 0x00},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E, 0x00},  // C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C, 0x00},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F, 0x00},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10, 0x00},  // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F, 0x00},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11, 0x00},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C, 0x00},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11, 0x00},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F, 0x00},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11, 0x00},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x00},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10, 0x00},  // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D, 0x00},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11, 0x00},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E, 0x00},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x00},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04, 0x00},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A, 0x00},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11, 0x00},  // X
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04, 0x00},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F, 0x00},  // Z
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E, 0x00},  // [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0x00},  // backslash
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E, 0x00},  // ]
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00},  // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x00},  // _
    {0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // `
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F, 0x00},  // a
    {0x10, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x1E, 0x00},  // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E, 0x00},  // c
    {0x01, 0x01, 0x0F, 0x11, 0x11, 0x11, 0x0F, 0x00},  // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E, 0x00},  // e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08, 0x00},  // f
    {0x00, 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00},  // h
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E, 0x00},  // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x12, 0x0C},  // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12, 0x00},  // k
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00},  // l
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x15, 0x15, 0x00},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00},  // n
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E, 0x00},  // o
    {0x00, 0x00, 0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10},  // p
    {0x00, 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x01},  // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10, 0x00},  // r
    {0x00, 0x00, 0x0F, 0x10, 0x0E, 0x01, 0x1E, 0x00},  // s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06, 0x00},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D, 0x00},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04, 0x00},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A, 0x00},  // w
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x00},  // x
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // y
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F, 0x00},  // z
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02, 0x00},  // {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x00},  // |
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08, 0x00},  // }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00, 0x00},  // ~
};
constexpr unsigned char kUnknownGlyph[kGlyphRows] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F, 0x00};
constexpr size_t kGlyphCount = sizeof kGlyphs / sizeof kGlyphs[0];

const unsigned char* Glyph(char c)
{
    const size_t code = static_cast<unsigned char>(c);
    return code >= kFirstGlyph && code - kFirstGlyph < kGlyphCount ? kGlyphs[code - kFirstGlyph]
                                                                   : kUnknownGlyph;
}

// --- layout of both charts ---------------------------------------------------------
constexpr int kTextScale = 2;
constexpr int kTitleTop = 12;
constexpr int kLegendTop = 40;
constexpr int kTickLength = 5;
constexpr int kTickLabelGap = 8;
constexpr int kAxisTitleGap = 34;   // below the plot area, under the tick labels
constexpr int kUpwardTitleLeft = 14;
constexpr int kSwatchWidth = 24;
constexpr int kSwatchGap = 8;
constexpr int kLegendGap = 28;
constexpr int kNoteInset = 10;     // a note inside the plot area, from its corner

void AppendPng(void* context, void* data, int size)
{
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    const auto* bytes = static_cast<const unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// A tick's label with as many decimals as the step needs.
std::string TickText(double value, double step)
{
    const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Fixed(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The axis's ticks: multiples of its step from low, up to its high end.
std::vector<double> Ticks(const Axis& axis)
{
    std::vector<double> ticks;
    for (int k = 0; axis.low + k * axis.step <= axis.high + axis.step * 1e-6; ++k)
        ticks.push_back(axis.low + k * axis.step);
    return ticks;
}

// Horizontal grid lines and labels of a vertical axis, across [left, right].
void DrawValueAxis(Canvas& canvas, const Axis& axis, int left, int right, bool labels)
{
    for (double value : Ticks(axis)) {
        const int y = axis.Pixel(value);
        canvas.Line(left, y, right, y, kGrid);
        canvas.Line(left - kTickLength, y, left, y, kInk);
        if (!labels)
            continue;
        const std::string text = TickText(value, axis.step);
        canvas.Text(left - kTickLength - 4 - Canvas::TextWidth(text, kTextScale),
                    y - Canvas::TextHeight(kTextScale) / 2 + 1, text, kInk, kTextScale);
    }
}

// Vertical grid lines and labels of a horizontal axis, down to `bottom`.
void DrawRunAxis(Canvas& canvas, const Axis& axis, int top, int bottom)
{
    for (double value : Ticks(axis)) {
        const int x = axis.Pixel(value);
        canvas.Line(x, top, x, bottom, kGrid);
        canvas.Line(x, bottom, x, bottom + kTickLength, kInk);
        const std::string text = TickText(value, axis.step);
        canvas.Text(x - Canvas::TextWidth(text, kTextScale) / 2, bottom + kTickLabelGap, text, kInk,
                    kTextScale);
    }
}

void DrawFrame(Canvas& canvas, int left, int top, int right, int bottom)
{
    canvas.Line(left, top, right, top, kInk);
    canvas.Line(left, bottom, right, bottom, kInk);
    canvas.Line(left, top, left, bottom, kInk);
    canvas.Line(right, top, right, bottom, kInk);
}

// A legend entry: a swatch, then its text. Returns where the next may start.
int LegendEntry(Canvas& canvas, int x, int y, Rgb colour, const std::string& text)
{
    const int middle = y + Canvas::TextHeight(kTextScale) / 2 - 2;
    canvas.Fill(x, middle - 2, x + kSwatchWidth, middle + 2, colour);
    const int textLeft = x + kSwatchWidth + kSwatchGap;
    canvas.Text(textLeft, y, text, kInk, kTextScale);
    return textLeft + Canvas::TextWidth(text, kTextScale) + kLegendGap;
}

void CentredText(Canvas& canvas, int left, int right, int y, const std::string& text)
{
    canvas.Text((left + right - Canvas::TextWidth(text, kTextScale)) / 2, y, text, kInk, kTextScale);
}

void UpwardText(Canvas& canvas, int x, int top, int bottom, const std::string& text)
{
    canvas.TextUp(x, (top + bottom + Canvas::TextWidth(text, kTextScale)) / 2, text, kInk,
                  kTextScale);
}

// The intervals chart: the series on the left, the histogram on the right,
// sharing the interval axis.
constexpr int kIntervalsWidth = 1000;
constexpr int kIntervalsHeight = 480;
constexpr int kIntervalsTop = 76;
constexpr int kIntervalsBottom = 400;
constexpr int kSeriesLeft = 84;
constexpr int kSeriesRight = 690;
constexpr int kHistogramLeft = 740;
constexpr int kHistogramRight = 975;
constexpr int kBinsPerTick = 4;
constexpr int kThinnestBar = 2;  // a bin with any call in it shows
constexpr int kDash = 9;
constexpr int kDashGap = 3;

// The latency chart.
constexpr int kLatencyWidth = 900;
constexpr int kLatencyHeight = 520;
constexpr int kLatencyLeft = 90;
constexpr int kLatencyRight = 870;
constexpr int kLatencyTop = 76;
constexpr int kLatencyBottom = 440;
constexpr int kCapHalfWidth = 6;
constexpr int kMarkerHalf = 6;

}  // namespace

// --- canvas -----------------------------------------------------------------------

Canvas::Canvas(int width, int height, Rgb background)
    : m_width(std::max(width, 1)), m_height(std::max(height, 1)),
      m_rgb(static_cast<size_t>(m_width) * static_cast<size_t>(m_height) * 3)
{
    Fill(0, 0, m_width, m_height, background);
}

Rgb Canvas::At(int x, int y) const
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return kPaper;
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(m_width) + static_cast<size_t>(x)) * 3;
    return {m_rgb[at], m_rgb[at + 1], m_rgb[at + 2]};
}

void Canvas::Put(int x, int y, Rgb colour)
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(m_width) + static_cast<size_t>(x)) * 3;
    m_rgb[at] = colour.r;
    m_rgb[at + 1] = colour.g;
    m_rgb[at + 2] = colour.b;
}

void Canvas::Fill(int left, int top, int right, int bottom, Rgb colour)
{
    for (int y = std::max(top, 0); y < std::min(bottom, m_height); ++y)
        for (int x = std::max(left, 0); x < std::min(right, m_width); ++x)
            Put(x, y, colour);
}

void Canvas::Line(int x0, int y0, int x1, int y1, Rgb colour, int thickness)
{
    // Bresenham's walk, every step in both directions at once where the
    // line is diagonal.
    const int dx = std::abs(x1 - x0);
    const int dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    int error = dx + dy;
    for (;;) {
        Fill(x0, y0, x0 + thickness, y0 + thickness, colour);
        if (x0 == x1 && y0 == y1)
            return;
        const int twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x0 += sx;
        }
        if (twice <= dx) {
            error += dx;
            y0 += sy;
        }
    }
}

void Canvas::Disc(int x, int y, int radius, Rgb colour)
{
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (dx * dx + dy * dy <= radius * radius + radius)
                Put(x + dx, y + dy, colour);
}

void Canvas::Text(int x, int y, const std::string& text, Rgb colour, int scale)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char* glyph = Glyph(text[i]);
        const int left = x + static_cast<int>(i) * kAdvance * scale;
        for (int row = 0; row < kGlyphRows; ++row)
            for (int column = 0; column < kGlyphWidth; ++column)
                if (glyph[row] & (0x10 >> column))
                    Fill(left + column * scale, y + row * scale, left + (column + 1) * scale,
                         y + (row + 1) * scale, colour);
    }
}

void Canvas::TextUp(int x, int y, const std::string& text, Rgb colour, int scale)
{
    // Along the text is up the picture, down a glyph's rows is to the right.
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char* glyph = Glyph(text[i]);
        const int along = static_cast<int>(i) * kAdvance * scale;
        for (int row = 0; row < kGlyphRows; ++row)
            for (int column = 0; column < kGlyphWidth; ++column)
                if (glyph[row] & (0x10 >> column)) {
                    const int u = along + column * scale;
                    Fill(x + row * scale, y - u - scale, x + (row + 1) * scale, y - u, colour);
                }
    }
}

int Canvas::TextWidth(const std::string& text, int scale)
{
    return text.empty() ? 0 : (static_cast<int>(text.size()) * kAdvance - 1) * scale;
}

int Canvas::TextHeight(int scale) { return kGlyphRows * scale; }

std::vector<unsigned char> Canvas::Png() const
{
    std::vector<unsigned char> png;
    if (stbi_write_png_to_func(AppendPng, &png, m_width, m_height, 3, m_rgb.data(), 3 * m_width) == 0)
        png.clear();
    return png;
}

bool Canvas::Save(OutputFile& file) const
{
    const std::vector<unsigned char> png = Png();
    if (png.empty()) {
        file.SetError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!file.Write(png.data(), png.size()))
        return false;
    file.Keep();
    return true;
}

// --- axes -------------------------------------------------------------------------

int Axis::Pixel(double value) const
{
    const double span = high - low;
    const double at = span > 0 ? first + (value - low) * (last - first) / span : first;
    return static_cast<int>(std::lround(at));
}

Axis NiceAxis(double low, double high, int first, int last, int ticks)
{
    if (!(high > low))
        high = low + 1;
    const double rough = (high - low) / std::max(ticks, 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = 10 * power;
    for (double each : {1.0, 2.0, 5.0}) {
        if (each * power >= rough) {
            step = each * power;
            break;
        }
    }
    Axis axis;
    axis.step = step;
    axis.low = std::floor(low / step + 1e-9) * step;
    axis.high = std::ceil(high / step - 1e-9) * step;
    if (!(axis.high > axis.low))
        axis.high = axis.low + step;
    axis.first = first;
    axis.last = last;
    return axis;
}

// --- the intervals ----------------------------------------------------------------

IntervalSeries Intervals(const std::vector<int64_t>& switchTicks, int64_t ticksPerSecond)
{
    IntervalSeries series;
    if (switchTicks.size() < 2 || ticksPerSecond <= 0)
        return series;
    const double perTick = 1.0 / static_cast<double>(ticksPerSecond);
    for (size_t i = 1; i < switchTicks.size(); ++i) {
        series.atS.push_back(static_cast<double>(switchTicks[i] - switchTicks[0]) * perTick);
        series.ms.push_back(static_cast<double>(switchTicks[i] - switchTicks[i - 1]) * perTick * 1000);
    }
    return series;
}

IntervalChart LayoutIntervals(const IntervalSeries& series, double nominalMs)
{
    IntervalChart chart;
    chart.width = kIntervalsWidth;
    chart.height = kIntervalsHeight;
    const double lastS = series.atS.empty() ? 1.0 : series.atS.back();
    chart.time = NiceAxis(0, lastS, kSeriesLeft, kSeriesRight, 8);
    // The run fills the panel: it ends where the last call came, between ticks.
    chart.time.high = std::max(lastS, chart.time.step);
    double longest = 1.5 * nominalMs;
    for (double each : series.ms)
        longest = std::max(longest, each);
    chart.interval = NiceAxis(0, longest * 1.05, kIntervalsBottom, kIntervalsTop, 6);
    chart.binMs = chart.interval.step / kBinsPerTick;
    size_t most = 1;
    std::vector<size_t> bins(static_cast<size_t>(std::lround(chart.interval.high / chart.binMs)) + 1, 0);
    for (double each : series.ms) {
        const size_t bin = std::min(bins.size() - 1, static_cast<size_t>(std::max(0.0, each / chart.binMs)));
        most = std::max(most, ++bins[bin]);
    }
    chart.count = NiceAxis(0, static_cast<double>(most), kHistogramLeft, kHistogramRight, 3);
    return chart;
}

Canvas DrawIntervals(const IntervalChart& chart, const IntervalSeries& series, double nominalMs,
                     const std::string& what)
{
    Canvas canvas(chart.width, chart.height);
    const int top = chart.interval.last;
    const int bottom = chart.interval.first;
    const int seriesLeft = chart.time.first, seriesRight = chart.time.last;
    const int histogramLeft = chart.count.first, histogramRight = chart.count.last;
    canvas.Text(seriesLeft, kTitleTop, "bufferSwitch intervals: " + what, kInk, kTextScale);
    int x = LegendEntry(canvas, seriesLeft, kLegendTop, kMeasuredColour, "interval between calls");
    LegendEntry(canvas, x, kLegendTop, kNominalColour,
                "nominal period " + Fixed("%.3f", nominalMs) + " ms");

    DrawValueAxis(canvas, chart.interval, seriesLeft, seriesRight, true);
    DrawValueAxis(canvas, chart.interval, histogramLeft, histogramRight, false);
    DrawRunAxis(canvas, chart.time, top, bottom);
    DrawRunAxis(canvas, chart.count, top, bottom);
    UpwardText(canvas, kUpwardTitleLeft, top, bottom, "interval (ms)");
    CentredText(canvas, seriesLeft, seriesRight, bottom + kAxisTitleGap, "seconds after the first call");
    CentredText(canvas, histogramLeft, histogramRight, bottom + kAxisTitleGap, "calls");

    // The series, each interval joined to the next.
    for (size_t i = 0; i < series.ms.size(); ++i) {
        const int px = chart.time.Pixel(series.atS[i]);
        const int py = chart.interval.Pixel(series.ms[i]);
        if (i == 0) {
            canvas.Put(px, py, kMeasuredColour);
            continue;
        }
        canvas.Line(chart.time.Pixel(series.atS[i - 1]), chart.interval.Pixel(series.ms[i - 1]), px,
                    py, kMeasuredColour);
    }
    // The histogram: one bar per bin, along the interval axis.
    std::vector<size_t> bins(static_cast<size_t>(std::lround(chart.interval.high / chart.binMs)) + 1, 0);
    for (double each : series.ms)
        ++bins[std::min(bins.size() - 1, static_cast<size_t>(std::max(0.0, each / chart.binMs)))];
    for (size_t bin = 0; bin < bins.size(); ++bin) {
        if (bins[bin] == 0)
            continue;
        const int lowRow = chart.interval.Pixel(static_cast<double>(bin) * chart.binMs);
        const int highRow = chart.interval.Pixel(static_cast<double>(bin + 1) * chart.binMs);
        const int right = std::max(chart.count.Pixel(static_cast<double>(bins[bin])),
                                   histogramLeft + kThinnestBar);
        canvas.Fill(histogramLeft + 1, std::max(highRow + 1, top + 1), right, lowRow, kHistogramColour);
    }
    // The nominal period across both panels, over everything else, dashed
    // so that intervals on it still show.
    const int nominalRow = chart.interval.Pixel(nominalMs);
    for (int from : {seriesLeft + 1, histogramLeft + 1}) {
        const int to = from == seriesLeft + 1 ? seriesRight : histogramRight;
        for (int dash = from; dash < to; dash += kDash + kDashGap)
            canvas.Fill(dash, nominalRow, std::min(dash + kDash, to), nominalRow + 1, kNominalColour);
    }
    DrawFrame(canvas, seriesLeft, top, seriesRight, bottom);
    DrawFrame(canvas, histogramLeft, top, histogramRight, bottom);
    return canvas;
}

// --- the latency chart ------------------------------------------------------------

LatencyChart LayoutLatency(const std::vector<LatencyPoint>& points)
{
    LatencyChart chart;
    chart.width = kLatencyWidth;
    chart.height = kLatencyHeight;
    double largest = 1, longest = 1;
    for (const LatencyPoint& point : points) {
        largest = std::max(largest, static_cast<double>(point.bufferSize));
        longest = std::max(longest, point.reportedMs);
        if (point.measured)
            longest = std::max(longest, point.maxMs);
    }
    chart.size = NiceAxis(0, largest * 1.08, kLatencyLeft, kLatencyRight, 8);
    chart.ms = NiceAxis(0, longest * 1.1, kLatencyBottom, kLatencyTop, 8);
    return chart;
}

Canvas DrawLatency(const LatencyChart& chart, const std::vector<LatencyPoint>& points,
                   const std::string& what)
{
    Canvas canvas(chart.width, chart.height);
    const int left = chart.size.first, right = chart.size.last;
    const int top = chart.ms.last, bottom = chart.ms.first;
    canvas.Text(left, kTitleTop, "Round trip through the loopback: " + what, kInk, kTextScale);
    int x = LegendEntry(canvas, left, kLegendTop, kMeasuredColour, "measured: median, min..max");
    LegendEntry(canvas, x, kLegendTop, kReportedColour, "reported: getLatencies in + out");

    DrawValueAxis(canvas, chart.ms, left, right, true);
    // The buffer sizes themselves are the ticks; a label that would touch
    // the one before it is left out.
    int labelEnd = left + Canvas::TextWidth("0", kTextScale) / 2;
    canvas.Text(left - Canvas::TextWidth("0", kTextScale) / 2, bottom + kTickLabelGap, "0", kInk, kTextScale);
    for (const LatencyPoint& point : points) {
        const int px = chart.size.Pixel(static_cast<double>(point.bufferSize));
        canvas.Line(px, top, px, bottom, kGrid);
        canvas.Line(px, bottom, px, bottom + kTickLength, kInk);
        const std::string text = std::to_string(point.bufferSize);
        const int textLeft = px - Canvas::TextWidth(text, kTextScale) / 2;
        if (textLeft > labelEnd + 6) {
            canvas.Text(textLeft, bottom + kTickLabelGap, text, kInk, kTextScale);
            labelEnd = textLeft + Canvas::TextWidth(text, kTextScale);
        }
    }
    UpwardText(canvas, kUpwardTitleLeft, top, bottom, "round trip (ms)");
    CentredText(canvas, left, right, bottom + kAxisTitleGap, "buffer size (frames)");

    // Reported: a line through hollow squares.
    for (size_t i = 0; i < points.size(); ++i) {
        const int px = chart.size.Pixel(static_cast<double>(points[i].bufferSize));
        const int py = chart.ms.Pixel(points[i].reportedMs);
        if (i > 0)
            canvas.Line(chart.size.Pixel(static_cast<double>(points[i - 1].bufferSize)),
                        chart.ms.Pixel(points[i - 1].reportedMs), px, py, kReportedColour, 2);
        canvas.Fill(px - kMarkerHalf, py - kMarkerHalf, px + kMarkerHalf + 1, py - kMarkerHalf + 2, kReportedColour);
        canvas.Fill(px - kMarkerHalf, py + kMarkerHalf - 1, px + kMarkerHalf + 1, py + kMarkerHalf + 1, kReportedColour);
        canvas.Fill(px - kMarkerHalf, py - kMarkerHalf, px - kMarkerHalf + 2, py + kMarkerHalf + 1, kReportedColour);
        canvas.Fill(px + kMarkerHalf - 1, py - kMarkerHalf, px + kMarkerHalf + 1, py + kMarkerHalf + 1, kReportedColour);
    }
    // Measured: min..max with caps, the median a disc, medians joined; each
    // labelled with its difference from the report.
    const LatencyPoint* previous = nullptr;
    for (const LatencyPoint& point : points) {
        const int px = chart.size.Pixel(static_cast<double>(point.bufferSize));
        if (!point.measured) {
            const std::string text = "none back";
            canvas.Text(px - Canvas::TextWidth(text, kTextScale) / 2,
                        bottom - kNoteInset - Canvas::TextHeight(kTextScale), text, kNominalColour,
                        kTextScale);
            previous = nullptr;
            continue;
        }
        const int lowRow = chart.ms.Pixel(point.minMs);
        const int highRow = chart.ms.Pixel(point.maxMs);
        const int medianRow = chart.ms.Pixel(point.medianMs);
        if (previous != nullptr)
            canvas.Line(chart.size.Pixel(static_cast<double>(previous->bufferSize)),
                        chart.ms.Pixel(previous->medianMs), px, medianRow, kMeasuredColour);
        canvas.Fill(px - 1, highRow, px + 2, lowRow + 1, kMeasuredColour);
        canvas.Fill(px - kCapHalfWidth, highRow, px + kCapHalfWidth + 1, highRow + 2, kMeasuredColour);
        canvas.Fill(px - kCapHalfWidth, lowRow - 1, px + kCapHalfWidth + 1, lowRow + 1, kMeasuredColour);
        canvas.Disc(px, medianRow, 4, kMeasuredColour);
        // Below and to the right, on paper: the lines rise to the right.
        const std::string text = (point.differenceFrames > 0 ? "+" : "") +
                                 std::to_string(point.differenceFrames);
        const int textLeft = px + kMarkerHalf + 6;
        const int textTop = std::max(lowRow, chart.ms.Pixel(point.reportedMs) + kMarkerHalf) + 6;
        canvas.Fill(textLeft - 2, textTop - 2, textLeft + Canvas::TextWidth(text, kTextScale) + 2,
                    textTop + Canvas::TextHeight(kTextScale) + 2, kPaper);
        canvas.Text(textLeft, textTop, text, kMeasuredColour, kTextScale);
        previous = &point;
    }
    DrawFrame(canvas, left, top, right, bottom);
    // Top left stays clear: the round trip grows with the buffer.
    canvas.Text(left + kNoteInset, top + kNoteInset, "numbers: median - reported, in frames",
                kMeasuredColour, kTextScale);
    return canvas;
}

}  // namespace probe
