#pragma once
// The probe's pictures: the bufferSwitch intervals of a stream beside their
// histogram, and the measured round trip beside the reported one for each
// buffer size. Drawn into an RGB canvas of our own (lines, bars and a
// built-in 5x8 bitmap font) and encoded as PNG by stb_image_write.
//
// Each chart has a layout (where its axes lie, in pixels) and a drawing of
// it, so that a reader of the picture can find a value's pixel from the
// same mapping the drawing used.
#include <cstdint>
#include <string>
#include <vector>

#include "output_file.h"

namespace probe {

struct Rgb {
    unsigned char r, g, b;
    bool operator==(const Rgb& other) const
    {
        return r == other.r && g == other.g && b == other.b;
    }
};

constexpr Rgb kPaper = {255, 255, 255};
constexpr Rgb kInk = {40, 40, 40};
constexpr Rgb kGrid = {225, 225, 225};
constexpr Rgb kMeasuredColour = {31, 119, 180};   // the intervals; the measured round trip
constexpr Rgb kNominalColour = {214, 39, 40};     // the nominal period
constexpr Rgb kReportedColour = {44, 160, 44};    // what getLatencies reports
constexpr Rgb kHistogramColour = {120, 150, 190};

class Canvas {
public:
    Canvas(int width, int height, Rgb background = kPaper);
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    Rgb At(int x, int y) const;
    // Everything below is clipped to the canvas.
    void Put(int x, int y, Rgb colour);
    // The pixels left <= x < right, top <= y < bottom.
    void Fill(int left, int top, int right, int bottom, Rgb colour);
    // Both ends included; thickness grows the line to the right and down.
    void Line(int x0, int y0, int x1, int y1, Rgb colour, int thickness = 1);
    void Disc(int x, int y, int radius, Rgb colour);
    // Text from the built-in font, each of its pixels `scale` pixels wide;
    // (x, y) is the top left of the first character.
    void Text(int x, int y, const std::string& text, Rgb colour, int scale);
    // The same text turned a quarter to the left, read from the bottom up;
    // (x, y) is then the bottom left of the first character.
    void TextUp(int x, int y, const std::string& text, Rgb colour, int scale);
    static int TextWidth(const std::string& text, int scale);
    static int TextHeight(int scale);
    // The picture as a PNG file's bytes (empty when the encoder fails).
    std::vector<unsigned char> Png() const;
    // Writes it into a file opened before the run; false with the error in the file.
    bool Save(OutputFile& file) const;

private:
    int m_width;
    int m_height;
    std::vector<unsigned char> m_rgb;
};

// Values along one side of a chart to pixels. `first` is the pixel of
// `low`: on a vertical axis the bottom, so that larger values lie higher.
struct Axis {
    double low = 0;
    double high = 1;
    int first = 0;
    int last = 1;
    double step = 1;  // between labelled ticks, from low
    int Pixel(double value) const;
};
// From `low` up to at least `high`, both on ticks of 1, 2 or 5 times a power
// of ten, with about `ticks` of them.
Axis NiceAxis(double low, double high, int first, int last, int ticks);

// --- stream --plot: the intervals between bufferSwitch calls -----------------------

struct IntervalSeries {
    std::vector<double> atS;  // when each interval ended, seconds after the first call
    std::vector<double> ms;   // its length
};
// From the calls' performance-counter times, in call order.
IntervalSeries Intervals(const std::vector<int64_t>& switchTicks, int64_t ticksPerSecond);

struct IntervalChart {
    int width = 0;
    int height = 0;
    Axis time;      // the left panel's x: seconds after the first call
    Axis interval;  // y of both panels: milliseconds
    Axis count;     // the histogram's x: calls in a bin
    double binMs = 0;
};
IntervalChart LayoutIntervals(const IntervalSeries& series, double nominalMs);
// `what` says whose stream it was ("ASIO Holbrix Driver, 128 frames at 44100 Hz").
Canvas DrawIntervals(const IntervalChart& chart, const IntervalSeries& series, double nominalMs,
                     const std::string& what);

// --- latency --plot: round trip against buffer size --------------------------------

struct LatencyPoint {
    long bufferSize = 0;
    bool measured = false;  // false: no impulse came back
    double minMs = 0, medianMs = 0, maxMs = 0;
    double reportedMs = 0;  // getLatencies input + output
    long differenceFrames = 0;  // measured median - reported
};

struct LatencyChart {
    int width = 0;
    int height = 0;
    Axis size;  // x: buffer size in frames
    Axis ms;    // y: round trip in milliseconds
};
LatencyChart LayoutLatency(const std::vector<LatencyPoint>& points);
Canvas DrawLatency(const LatencyChart& chart, const std::vector<LatencyPoint>& points,
                   const std::string& what);

}  // namespace probe
