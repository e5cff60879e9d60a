/*
 * Builds a standalone HTML page that describes a tuning: a metadata block, an SVG pitch circle,
 * and a table that gives each degree's cents, nearest named ratio and deviation from an equal
 * division. The engine overload of createDocument takes a TuningDocumentInput snapshot and stamps
 * it with the local time. The input overload escapes the name, picks the period with
 * documentPeriod, and joins the CSS, renderPitchCircleSvg and one renderIntervalRow per degree
 * into a single string. The members are static and hold no state, except the interval-name table
 * that describeInterval reads.
 */
#include "tuning/TuningDocumentExporter.h"
#include "util/TextNumbers.h"

#include <cmath>

namespace kvelisto
{

namespace
{
// Rounds half away from zero to one decimal: 701.955 becomes 7019.55, then 7020, then 702.0.
double oneDecimal (double x) { return std::round (x * 10.0) / 10.0; }
// Example: 3/2 gives 1200 × log2 1.5 = 701.955, which is stored as 702.0. Ratio rows therefore
// carry one decimal, while the equal-tempered rows are whole numbers and the tritave row is
// written out directly.
double ratioCents (double n, double d) { return oneDecimal (1200.0 * std::log2 (n / d)); }

// Row order decides ties, because describeInterval keeps the earlier row on equal distance. For
// 701.0 cents, the ET fifth at 700 and 3/2 at 702.0 are both 1.0 away, so "2^(7/12)" wins because
// it comes first.
std::vector<IntervalName> makeIntervalNames()
{
    return {
        { ratioCents (1, 1), "1/1", "Unison" },
        { ratioCents (81, 80), "81/80", "Syntonic comma" },
        { ratioCents (25, 24), "25/24", "Small semitone" },
        { ratioCents (21, 20), "21/20", "Minor semitone" },
        { ratioCents (256, 243), "256/243", "Pythagorean limma" },
        { 100, "2^(1/12)", "ET semitone" },
        { ratioCents (16, 15), "16/15", "Just semitone" },
        { ratioCents (15, 14), "15/14", "Major diatonic semitone" },
        { ratioCents (27, 25), "27/25", "Large limma" },
        { ratioCents (12, 11), "12/11", "Undecimal neutral second" },
        { ratioCents (11, 10), "11/10", "Greater undecimal neutral second" },
        { ratioCents (10, 9), "10/9", "Minor whole tone" },
        { 200, "2^(2/12)", "ET whole tone" },
        { ratioCents (9, 8), "9/8", "Major whole tone" },
        { ratioCents (8, 7), "8/7", "Septimal whole tone" },
        { ratioCents (7, 6), "7/6", "Septimal minor third" },
        { ratioCents (32, 27), "32/27", "Pythagorean minor third" },
        { 300, "2^(3/12)", "ET minor third" },
        { ratioCents (6, 5), "6/5", "Just minor third" },
        { ratioCents (11, 9), "11/9", "Undecimal neutral third" },
        { ratioCents (5, 4), "5/4", "Just major third" },
        { 400, "2^(4/12)", "ET major third" },
        { ratioCents (81, 64), "81/64", "Pythagorean major third" },
        { ratioCents (9, 7), "9/7", "Septimal major third" },
        { ratioCents (21, 16), "21/16", "Narrow fourth" },
        { ratioCents (4, 3), "4/3", "Perfect fourth" },
        { 500, "2^(5/12)", "ET fourth" },
        { ratioCents (11, 8), "11/8", "Undecimal tritone" },
        { ratioCents (7, 5), "7/5", "Septimal tritone" },
        { 600, "2^(6/12)", "ET tritone" },
        { ratioCents (10, 7), "10/7", "Euler's tritone" },
        { ratioCents (16, 11), "16/11", "Undecimal diminished fifth" },
        { 700, "2^(7/12)", "ET fifth" },
        { ratioCents (3, 2), "3/2", "Perfect fifth" },
        { ratioCents (32, 21), "32/21", "Wide fifth" },
        { ratioCents (14, 9), "14/9", "Septimal minor sixth" },
        { ratioCents (11, 7), "11/7", "Undecimal minor sixth" },
        { 800, "2^(8/12)", "ET minor sixth" },
        { ratioCents (8, 5), "8/5", "Just minor sixth" },
        { ratioCents (18, 11), "18/11", "Undecimal neutral sixth" },
        { ratioCents (5, 3), "5/3", "Just major sixth" },
        { 900, "2^(9/12)", "ET major sixth" },
        { ratioCents (27, 16), "27/16", "Pythagorean major sixth" },
        { ratioCents (12, 7), "12/7", "Septimal major sixth" },
        { ratioCents (7, 4), "7/4", "Harmonic seventh" },
        { ratioCents (16, 9), "16/9", "Pythagorean minor seventh" },
        { 1000, "2^(10/12)", "ET minor seventh" },
        { ratioCents (9, 5), "9/5", "Just minor seventh" },
        { ratioCents (11, 6), "11/6", "Undecimal neutral seventh" },
        { ratioCents (15, 8), "15/8", "Just major seventh" },
        { 1100, "2^(11/12)", "ET major seventh" },
        { ratioCents (243, 128), "243/128", "Pythagorean major seventh" },
        { ratioCents (2, 1), "2/1", "Octave" },
        { 1901.96, "3/1", "Tritave (BP)" },
    };
}

juce::String num (long long v) { return textnumbers::toInt (v); }
juce::String fixed (double v, int decimals) { return textnumbers::toFixed (v, decimals); }

// Truncation toward zero of a point on a circle around (200, 200).
juce::String coordinate (double radius, double trig)
{
    // Truncates rather than rounds. For example, 160 × -0.99125 = -158.6 truncates to -158 and
    // gives 42, where rounding would give 41.
    return num (200 + (long long) std::trunc (radius * trig));
}

double valueAt (const std::vector<double>& list, int index)
{
    // A negative or too-large index reads as 0. A noteCount larger than the list therefore draws
    // and tabulates the extra degrees at 0 cents instead of reading past the end.
    return index >= 0 && (size_t) index < list.size() ? list[(size_t) index] : 0.0;
}

constexpr double twoPi = 2.0 * juce::MathConstants<double>::pi;
// Subtracting a quarter turn puts 0 cents at the top of the circle. Because SVG y grows downward,
// rising cents then run clockwise.
constexpr double halfPi = juce::MathConstants<double>::pi / 2.0;
} // namespace

// Every describeInterval call scans this same vector, which is built once on the first call.
const std::vector<IntervalName>& IntervalNameTable()
{
    static const std::vector<IntervalName> table = makeIntervalNames();
    return table;
}

//==============================================================================
TuningDocumentInput TuningDocumentInput::fromEngine (const TuningEngine& engine)
{
    // Fields are filled one getter at a time. The intervals arrive as a copy that the engine makes
    // while holding its mutex.
    TuningDocumentInput in;
    in.displayName = engine.getDisplayName();
    in.intervals = engine.getIntervals();
    in.notesPerPeriod = engine.getNotesPerPeriod();
    in.referenceFrequency = engine.getReferenceFrequency();
    in.octaveStretch = engine.getOctaveStretch();
    return in;
}

juce::String TuningDocumentExporter::createDocument (const TuningEngine& engine)
{
    // The engine overload is the only place that reads the clock. Passing a fixed exportTime to
    // the other overload gives output that depends only on the input.
    return createDocument (TuningDocumentInput::fromEngine (engine),
                           juce::Time::getCurrentTime().formatted ("%Y-%m-%d %H:%M"));
}

double TuningDocumentExporter::documentPeriod (const std::vector<double>& intervals)
{
    // Only a last entry above 1200 sets the period. A Bohlen-Pierce list ending at 1902 measures
    // against 1902. An empty list, a 12-TET list ending at 1200, and a list ending at 1000 all
    // measure against 1200.
    if (! intervals.empty() && intervals.back() > 1200.0)
        return intervals.back();

    return 1200.0;
}

juce::String TuningDocumentExporter::escapeHtml (const juce::String& text)
{
    // Control characters as references too: the file is written with CR LF line ends, which
    // would otherwise change a line break inside a name.
    juce::String escaped;
    // Escaping never makes the text shorter, so reserving the input's UTF-8 size avoids most
    // regrowth.
    escaped.preallocateBytes (text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        // Each step decodes a whole code point. Multi-byte characters reach the default branch in
        // one piece and are copied unchanged.
        const auto c = p.getAndAdvance();

        switch (c)
        {
            // clang-format off
            case '&':  escaped << "&amp;"; break;
            case '<':  escaped << "&lt;"; break;
            case '>':  escaped << "&gt;"; break;
            case '"':  escaped << "&quot;"; break;
            // clang-format on
            case '\'': escaped << "&#39;"; break;

            default:
                // A line feed becomes "&#10;", a tab "&#9;" and DEL "&#127;". Code points from
                // 0x80 upward are copied as they are.
                if (c < 0x20 || c == 0x7f)
                    escaped << "&#" << (int) c << ";";
                else
                    escaped += juce::String::charToString (c);
                break;
        }
    }

    return escaped;
}

double TuningDocumentExporter::etDeviation (double cents, int degree, int noteCount, double period)
{
    // Degree 0 always shows no deviation. A noteCount of 0 or less also returns 0, which keeps the
    // division below from dividing by zero.
    if (degree == 0 || noteCount <= 0)
        return 0.0;

    // Example: with 12 notes and a 1200 period, degree 7 at 701.955 gives 701.955 - 700 = +1.955.
    // For Bohlen-Pierce (12 notes, period 1902), degree 1 at 146.3 gives 146.3 - 158.5 = -12.2.
    return cents - ((double) degree / (double) noteCount) * period;
}

juce::String TuningDocumentExporter::describeInterval (double cents)
{
    const IntervalName* best = nullptr;
    // A row matches only when it is strictly less than 5 cents away. For example, 386.31 gives
    // "5/4" (386.3) and 350 gives "11/9" (347.4). Nothing lies within 5 cents of 450, so 450 falls
    // through to "~450c".
    double bestDistance = 5.0;

    for (const auto& row : IntervalNameTable())
    {
        const auto distance = std::abs (cents - row.cents);

        if (distance < bestDistance) // strictly nearer: on a tie the earlier row stays
        {
            best = &row;
            bestDistance = distance;
        }
    }

    if (best != nullptr)
        return best->ratio;

    // A non-finite value prints as "~0c". Clamping to ±1e15 keeps the cast to long long in range.
    const auto rounded = std::isfinite (cents) ? std::round (juce::jlimit (-1.0e15, 1.0e15, cents)) : 0.0;
    return "~" + num ((long long) rounded) + "c";
}

juce::String TuningDocumentExporter::renderIntervalRow (int degree, double cents, int noteCount, double period)
{
    const auto e = etDeviation (cents, degree, noteCount, period);
    // Within ±0.5 cent the row is "pure" and gets no added sign. Beyond that, only a positive
    // deviation gets a "+". For example, e = 0.3 is pure and e = -12.2 is flat.
    const char* kind = std::abs (e) <= 0.5 ? "pure" : (e > 0.0 ? "sharp" : "flat");
    const char* sign = (std::abs (e) > 0.5 && e > 0.0) ? "+" : "";

    juce::String row;
    row << "<tr>"
        << "<td class=\"degree\">" << num (degree) << "</td>"
        << "<td class=\"cents\">" << fixed (cents, 2) << "</td>"
        << "<td class=\"ratio\">" << escapeHtml (describeInterval (cents)) << "</td>"
        << "<td class=\"deviation " << kind << "\">" << sign << fixed (e, 2) << "</td>"
        << "</tr>";
    return row;
}

juce::String TuningDocumentExporter::renderPitchCircleSvg (const std::vector<double>& intervals, double period, int noteCount)
{
    juce::String s;
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 400 400\">\n";
    s << "  <rect width=\"100%\" height=\"100%\" fill=\"#fffcf5\"/>\n";
    s << "  <circle cx=\"200\" cy=\"200\" r=\"160\" fill=\"none\" stroke=\"#d4c9b5\" stroke-width=\"2\"/>\n";
    s << "  <circle cx=\"200\" cy=\"200\" r=\"100\" fill=\"none\" stroke=\"#e5ddd0\" stroke-width=\"1\" stroke-dasharray=\"4,4\"/>\n";
    s << "  <circle cx=\"200\" cy=\"200\" r=\"4\" fill=\"#8b7355\"/>\n";

    // With a noteCount of 0 or less, only the empty circles and the "0 notes" caption are drawn.
    if (noteCount > 0)
    {
        for (int k = 0; k < noteCount; ++k)
        {
            // Faint spokes at an exact equal division of the turn (every 30° for 12 notes),
            // starting straight up. The scale's own spokes are drawn over them, so deviations from
            // equal division show as offsets.
            const double a = (double) k / (double) noteCount * twoPi - halfPi;
            s << "  <line x1=\"200\" y1=\"200\" x2=\"" << coordinate (160, std::cos (a)) << "\" y2=\""
              << coordinate (160, std::sin (a)) << "\" stroke=\"#e5ddd0\" stroke-width=\"1\"/>\n";
        }

        for (int d = 0; d < noteCount; ++d)
        {
            // Degrees are placed by cents over the period. For 700 cents in 1200, the angle is
            // 7/12 of a turn minus 90°, which is 120°. That gives x = 200 + trunc(-80) = 120 and y
            // = 200 + trunc(138.56) = 338. A period above 1200 from documentPeriod shrinks every
            // angle to match.
            const double a = valueAt (intervals, d) / period * twoPi - halfPi;
            const auto x = coordinate (160, std::cos (a));
            const auto y = coordinate (160, std::sin (a));

            s << "  <line x1=\"200\" y1=\"200\" x2=\"" << x << "\" y2=\"" << y
              << "\" stroke=\"#8b7355\" stroke-width=\"2\"/>\n";
            s << "  <circle cx=\"" << x << "\" cy=\"" << y
              << "\" r=\"8\" fill=\"#8b7355\" stroke=\"#5c4d3a\" stroke-width=\"1\"/>\n";
            // Labels sit on radius 180, just outside the r=8 dots on radius 160.
            s << "  <text x=\"" << coordinate (180, std::cos (a)) << "\" y=\"" << coordinate (180, std::sin (a))
              << "\" text-anchor=\"middle\" dominant-baseline=\"middle\" font-family=\"Georgia\" font-size=\"12\" fill=\"#5c4d3a\">"
              << num (d) << "</text>\n";
        }
    }

    s << "  <text x=\"200\" y=\"250\" text-anchor=\"middle\" font-family=\"Georgia\" font-size=\"11\" fill=\"#7a6a52\">"
      << num (noteCount) << " notes</text>\n";
    s << "</svg>";
    return s;
}

juce::String TuningDocumentExporter::getDocumentCss()
{
    return "\n"
           "    * { box-sizing: border-box; margin: 0; padding: 0; }\n"
           "    body { font-family: 'Georgia', 'Times New Roman', serif; background: linear-gradient(135deg, #f5f0e8 0%, #e8dfd3 100%); color: #3d3325; padding: 40px; max-width: 900px; margin: 0 auto; }\n"
           "    .container { background: #fffcf5; border: 1px solid #c4b89a; border-radius: 8px; padding: 40px; box-shadow: 0 4px 20px rgba(61, 51, 37, 0.1); }\n"
           "    h1 { font-size: 2.2em; color: #5c4d3a; border-bottom: 2px solid #8b7355; padding-bottom: 15px; margin-bottom: 10px; }\n"
           "    .subtitle { color: #7a6a52; font-style: italic; margin-bottom: 30px; }\n"
           "    .metadata { display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 20px; margin-bottom: 30px; padding: 20px; background: #f9f6f0; border-radius: 6px; border-left: 4px solid #8b7355; }\n"
           "    .metadata-item { display: flex; flex-direction: column; }\n"
           "    .metadata-label { font-size: 0.75em; text-transform: uppercase; letter-spacing: 0.1em; color: #7a6a52; margin-bottom: 4px; }\n"
           "    .metadata-value { font-size: 1.1em; font-weight: 600; color: #5c4d3a; }\n"
           "    h2 { font-size: 1.4em; color: #5c4d3a; margin: 30px 0 15px 0; border-bottom: 1px solid #d4c9b5; padding-bottom: 8px; }\n"
           "    .interval-table { width: 100%; border-collapse: collapse; margin: 20px 0; font-size: 0.95em; }\n"
           "    .interval-table th { background: #8b7355; color: #fff; padding: 12px 15px; text-align: left; font-weight: 600; }\n"
           "    .interval-table td { padding: 10px 15px; border-bottom: 1px solid #e5ddd0; }\n"
           "    .interval-table tr:nth-child(even) { background: #faf7f2; }\n"
           "    .interval-table tr:hover { background: #f0ebe0; }\n"
           "    .degree { font-weight: 600; color: #5c4d3a; }\n"
           "    .cents { font-family: 'Courier New', monospace; }\n"
           "    .ratio { color: #6b5a42; }\n"
           "    .deviation { font-family: 'Courier New', monospace; font-size: 0.9em; }\n"
           "    .deviation.pure { color: #4a7c59; }\n"
           "    .deviation.sharp { color: #c67b38; }\n"
           "    .deviation.flat { color: #4a6fa5; }\n"
           "    .pitch-circle { display: flex; justify-content: center; margin: 30px 0; }\n"
           "    .pitch-circle svg { max-width: 400px; height: auto; }\n"
           "    .footer { margin-top: 40px; padding-top: 20px; border-top: 1px solid #d4c9b5; font-size: 0.85em; color: #7a6a52; text-align: center; }\n"
           "    .footer a { color: #8b7355; text-decoration: none; }\n"
           "    @media print {\n"
           "      body { background: white; padding: 20px; }\n"
           "      .container { box-shadow: none; border: none; }\n"
           "    }";
}

juce::String TuningDocumentExporter::createDocument (const TuningDocumentInput& in, const juce::String& exportTime)
{
    const auto name = escapeHtml (in.displayName);
    const auto period = documentPeriod (in.intervals);
    // n is the engine's notes per period, not the list size. valueAt covers any mismatch between
    // the two.
    const auto n = in.notesPerPeriod;

    // Label and value are inserted as given. Every call below passes fixed labels or formatted
    // numbers.
    const auto item = [] (const juce::String& label, const juce::String& value)
    {
        return "    <div class=\"metadata-item\"><span class=\"metadata-label\">" + label
            + "</span><span class=\"metadata-value\">" + value + "</span></div>\n";
    };

    juce::String d;
    d << "<!DOCTYPE html>\n";
    d << "<html lang=\"en\">\n";
    d << "<head>\n";
    d << "  <meta charset=\"UTF-8\">\n";
    d << "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    d << "  <title>" << name << " - Tuning Documentation</title>\n";
    d << "  <style>\n";
    d << getDocumentCss() << "\n";
    d << "  </style>\n";
    d << "</head>\n";
    d << "<body>\n";
    d << "<div class=\"container\">\n";
    d << "  <h1>" << name << "</h1>\n";
    d << "  <p class=\"subtitle\">Microtonal Scale Documentation</p>\n";
    d << "  <div class=\"metadata\">\n";
    d << item ("Notes", num (n));
    d << item ("Period", fixed (period, 1) + " cents");
    d << item ("Reference (A4)", fixed (in.referenceFrequency, 1) + " Hz");

    // The stretch row appears only when the stretch differs from 1 by more than 0.001. For
    // example, 1.0005 is hidden and 1.002 is shown as "1.002".
    if (std::abs (in.octaveStretch - 1.0f) > 0.001f)
        d << item ("Octave Stretch", fixed ((double) in.octaveStretch, 3));

    d << "  </div>\n";
    d << "  <h2>Pitch Circle</h2>\n";
    d << "  <div class=\"pitch-circle\">\n";
    d << renderPitchCircleSvg (in.intervals, period, n);
    d << "  </div>\n";
    d << "  <h2>Interval Table</h2>\n";
    d << "  <table class=\"interval-table\">\n";
    d << "    <thead><tr><th>Degree</th><th>Cents</th><th>Ratio</th><th>ET Deviation</th></tr></thead>\n";
    d << "    <tbody>\n";

    // One row for each degree from 0 to n-1. The period itself gets no row.
    for (int degree = 0; degree < n; ++degree)
        d << "      " << renderIntervalRow (degree, valueAt (in.intervals, degree), n, period) << "\n";

    d << "    </tbody>\n";
    d << "  </table>\n";
    d << "  <div class=\"footer\">\n";
    // exportTime comes from the caller, so it is escaped like the name.
    d << "    <p>Generated by <strong>KelvatreVelisto</strong> on " << escapeHtml (exportTime) << "</p>\n";
    d << "  </div>\n";
    d << "</div>\n";
    d << "</body>\n";
    d << "</html>";
    return d;
}

} // namespace kvelisto
