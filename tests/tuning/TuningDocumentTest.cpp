/*
 * Checks the HTML tuning document that TuningDocumentExporter produces. Whole documents are
 * compared against golden files in the fixtures folder. Single pieces (metadata items, interval
 * rows, ratio names, deviation classes and the pitch-circle SVG) are checked by substring search.
 * Inputs come either from a default TuningEngine through TuningDocumentInput::fromEngine or from
 * the local input helper, which builds a TuningDocumentInput straight from a cents list. Time
 * stamps are passed in as fixed strings so the output can be reproduced, and the one live export
 * is normalised by replacing its stamp before comparison.
 */
#include "tuning/TuningDocumentExporter.h"

#include <gtest/gtest.h>

namespace kvelisto
{

namespace
{
// Cents for a 12-note just scale that ends on the 1200-cent period. With 13 entries, input()
// derives 12 notes per period. Each value has one decimal, so JustScaleRows can expect exact
// strings, e.g. 111.7 against 100 gives +11.70.
const std::vector<double> justScale { 0, 111.7, 203.9, 315.6, 386.3, 498, 609.8, 702, 813.7, 884.4, 1017.6, 1088.3, 1200 };

// The list holds both 0 and the period, so notesPerPeriod is one less than its length. An empty
// list gives 0 rather than -1.
TuningDocumentInput input (const juce::String& name, std::vector<double> intervals, double reference = 440.0, float stretch = 1.0f)
{
    TuningDocumentInput in;
    in.displayName = name;
    in.notesPerPeriod = intervals.empty() ? 0 : (int) intervals.size() - 1;
    // The move comes after the size was read, because intervals is left empty afterwards.
    in.intervals = std::move (intervals);
    in.referenceFrequency = reference;
    in.octaveStretch = stretch;
    return in;
}

// Golden documents are compared byte for byte; KV_UPDATE_GOLDEN=1 rewrites them.
void expectGolden (const juce::String& text, const char* fileName)
{
    // KV_TEST_FIXTURES names the folder the golden files are read from and written to.
    const auto file = juce::File (KV_TEST_FIXTURES).getChildFile (fileName);

    // The file is overwritten before it is loaded, so in update mode the comparison below passes
    // by construction.
    if (juce::SystemStats::getEnvironmentVariable ("KV_UPDATE_GOLDEN", {}) == "1")
        file.replaceWithText (text, false, false, nullptr);

    juce::MemoryBlock golden;
    // If the file is missing, ASSERT stops the test here instead of comparing against an empty
    // block.
    ASSERT_TRUE (file.loadFileAsData (golden)) << fileName;
    EXPECT_EQ (text.toStdString(), golden.toString().toStdString()) << fileName;
}

juce::String metadataItem (const char* label, const char* value)
{
    // Builds the exporter's metadata markup exactly, so one contains() call pins both the label
    // and the formatted value, e.g. Period with 1200.0 cents.
    return juce::String ("<div class=\"metadata-item\"><span class=\"metadata-label\">") + label
        + "</span><span class=\"metadata-value\">" + value + "</span></div>";
}
} // namespace

TEST (TuningDocument, GoldenDocuments)
{
    TuningEngine engine;
    // A fixed stamp lets this document be compared byte for byte and reused below as the expected
    // form of the live export.
    auto defaultDoc = TuningDocumentExporter::createDocument (TuningDocumentInput::fromEngine (engine), "2025-01-02 03:04");
    expectGolden (defaultDoc, "document_default.html");

    // The name holds <, >, & and both quote kinds, so the golden file also covers escaping. The
    // values 432 Hz and stretch 1.002 make the reference and stretch items differ from the
    // defaults.
    expectGolden (TuningDocumentExporter::createDocument (input ("Just <12> & 'more'", justScale, 432.0, 1.002f), "TIME"),
                  "document_just.html");

    // The live export differs from the golden one only in its time stamp.
    auto live = TuningDocumentExporter::createDocument (engine);
    // Takes the text after the last " on " up to the following </p>, which is where the live
    // export writes its stamp.
    const auto stamp = live.fromLastOccurrenceOf (" on ", false, false).upToFirstOccurrenceOf ("</p>", false, false);
    // The stamp must have the 16-character width of the fixed format before it is swapped out.
    EXPECT_TRUE (juce::String ("0000-00-00 00:00").length() == stamp.length()) << stamp;
    // Once the stamp is replaced, the live document must equal the fixed-stamp one, so nothing but
    // the time varies between exports.
    EXPECT_EQ (live.replace (stamp, "2025-01-02 03:04"), defaultDoc);
}

TEST (TuningDocument, DefaultEngineContent)
{
    TuningEngine engine;
    const auto doc = TuningDocumentExporter::createDocument (TuningDocumentInput::fromEngine (engine), "T");

    EXPECT_TRUE (doc.contains ("<title>12-TET Standard - Tuning Documentation</title>"));
    EXPECT_TRUE (doc.contains ("<h1>12-TET Standard</h1>"));
    EXPECT_TRUE (doc.contains (metadataItem ("Notes", "12")));
    EXPECT_TRUE (doc.contains (metadataItem ("Period", "1200.0 cents")));
    EXPECT_TRUE (doc.contains (metadataItem ("Reference (A4)", "440.0 Hz")));
    // At stretch 1.0 the Octave Stretch item is left out entirely, not printed as 1.000.
    EXPECT_FALSE (doc.contains ("Octave Stretch"));
    // The embedded SVG ends with its note-count label, followed directly by the closing div.
    EXPECT_TRUE (doc.contains (">12 notes</text>\n</svg>  </div>\n"));
    EXPECT_TRUE (doc.startsWith ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"));
    EXPECT_TRUE (doc.endsWith ("</div>\n</body>\n</html>"));

    for (int d = 0; d < 12; ++d)
    {
        // Degree 0 is written as 1/1 and every other 12-TET degree as a power of two, e.g. degree
        // 7 gives 2^(7/12).
        const auto ratio = d == 0 ? juce::String ("1/1") : "2^(" + juce::String (d) + "/12)";
        // Cents are d*100 with two decimals, and a zero deviation is classed pure, e.g. degree 3
        // shows 300.00 and 0.00.
        const auto row = "      <tr><td class=\"degree\">" + juce::String (d) + "</td><td class=\"cents\">"
            + juce::String (d * 100) + ".00</td><td class=\"ratio\">" + ratio
            + "</td><td class=\"deviation pure\">0.00</td></tr>\n";
        EXPECT_TRUE (doc.contains (row)) << row;
    }

    // Twelve spokes at every 30 degrees and twelve dots on them.
    int spokes = 0, dots = 0;

    for (const auto& line : juce::StringArray::fromLines (doc))
    {
        // A spoke is a <line with the light stroke colour, and a dot is anything with radius 8.
        // Each must sit on its own line of the document for these counts to hold.
        spokes += line.contains ("stroke=\"#e5ddd0\" stroke-width=\"1\"/>") && line.contains ("<line") ? 1 : 0;
        dots += line.contains ("r=\"8\"") ? 1 : 0;
    }

    EXPECT_EQ (spokes, 12);
    EXPECT_EQ (dots, 12);
}

TEST (TuningDocument, PitchCircleGeometry)
{
    // Intervals {0, 300, 1200} with period 1200 and 2 notes. The 400 by 400 box is centred at
    // 200,200 with radius 160, so 0 cents points straight up to 200,40 and its label sits 20
    // further out at y 20.
    const auto svg = TuningDocumentExporter::renderPitchCircleSvg ({ 0, 300, 1200 }, 1200, 2);
    EXPECT_TRUE (svg.contains ("<line x1=\"200\" y1=\"200\" x2=\"200\" y2=\"40\" stroke=\"#8b7355\" stroke-width=\"2\"/>"));
    EXPECT_TRUE (svg.contains ("<text x=\"200\" y=\"20\" "));
    // 300 of 1200 cents is a quarter turn clockwise, so the dot lies at x 200+160 = 360 and its
    // label 20 further out at 380.
    EXPECT_TRUE (svg.contains ("<circle cx=\"360\" cy=\"200\" r=\"8\""));
    EXPECT_TRUE (svg.contains ("<text x=\"380\" y=\"200\" "));
    // Spoke 1 of 2 points straight down.
    EXPECT_TRUE (svg.contains ("x2=\"200\" y2=\"360\" stroke=\"#e5ddd0\""));
    EXPECT_TRUE (svg.startsWith ("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 400 400\">\n"));
    EXPECT_TRUE (svg.endsWith ("\n</svg>"));

    // A lone 0 entry with 0 notes draws neither spokes nor dots, only the label.
    const auto empty = TuningDocumentExporter::renderPitchCircleSvg ({ 0 }, 1200, 0);
    EXPECT_FALSE (empty.contains ("<line"));
    EXPECT_FALSE (empty.contains ("r=\"8\""));
    EXPECT_TRUE (empty.contains (">0 notes</text>"));
}

TEST (TuningDocument, JustScaleRows)
{
    // 609.8 matches no table ratio closely enough and prints as rounded cents ~610c. Every other
    // degree maps to a simple ratio.
    const char* ratios[] { "1/1", "16/15", "9/8", "6/5", "5/4", "4/3", "~610c", "3/2", "8/5", "5/3", "9/5", "15/8" };
    // Deviation is the cents minus the 12-TET value d*100, signed with two decimals, e.g. 386.3 -
    // 400 = -13.70.
    const char* deviations[] { "0.00", "+11.70", "+3.90", "+15.60", "-13.70", "-2.00", "+9.80", "+2.00", "+13.70", "-15.60", "+17.60", "-11.70" };
    // Only degree 0 is pure here. Every other deviation exceeds 0.5 and is sharp or flat by its
    // sign.
    const char* classes[] { "pure", "sharp", "sharp", "sharp", "flat", "flat", "sharp", "sharp", "sharp", "flat", "sharp", "flat" };

    for (int d = 0; d < 12; ++d)
    {
        // Arguments are degree, cents, notes per period and period.
        const auto row = TuningDocumentExporter::renderIntervalRow (d, justScale[(size_t) d], 12, 1200);
        EXPECT_TRUE (row.contains ("<td class=\"ratio\">" + juce::String (ratios[d]) + "</td>")) << row;
        EXPECT_TRUE (row.contains ("<td class=\"deviation " + juce::String (classes[d]) + "\">" + deviations[d] + "</td>")) << row;
    }
}

TEST (TuningDocument, RatioTextsAndDeviations)
{
    struct Case
    {
        double cents;
        const char* text;
    };
    // A ratio is named when the cents land on a table entry, e.g. 701.955 gives 3/2, and a 12-TET
    // step gives a power of two. Anything else prints as tilde and cents rounded half up (612.5
    // gives ~613c), including negative values and values beyond the table.
    const Case cases[] {
        { 701.955, "3/2" },
        { 701, "2^(7/12)" },
        { 707, "~707c" },
        { 612.5, "~613c" },
        { -20, "~-20c" },
        { 1500, "~1500c" },
        { 1901.955, "3/1" },
        { 0, "1/1" },
        { 386.3, "5/4" },
        { 499, "4/3" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (TuningDocumentExporter::describeInterval (c.cents), c.text) << c.cents;

    struct Dev
    {
        double cents;
        const char* cell;
    };
    // The pure band includes ±0.5 at its edges: 0.50 is pure, and 0.51 or -0.51 turn sharp or
    // flat. A pure positive value carries no plus sign, while a pure negative one keeps its minus.
    const Dev devs[] { { 300.5, "deviation pure\">0.50" }, { 300.51, "deviation sharp\">+0.51" }, { 299.49, "deviation flat\">-0.51" }, { 299.7, "deviation pure\">-0.30" } };

    for (const auto& d : devs)
        EXPECT_TRUE (TuningDocumentExporter::renderIntervalRow (3, d.cents, 12, 1200).contains (d.cell)) << d.cents;

    const auto& table = IntervalNameTable();
    // The loop below checks that the 54 entries rise strictly in cents.
    ASSERT_EQ (table.size(), 54u);

    for (size_t i = 1; i < table.size(); ++i)
        EXPECT_LT (table[i - 1].cents, table[i].cents) << table[i].ratio;

    // Entries are stored with at most two decimals, so 3/2 sits at 702.0 and the last entry, 3/1,
    // at 1901.96.
    EXPECT_EQ (table[33].cents, 702.0);
    EXPECT_STREQ (table[33].ratio, "3/2");
    EXPECT_EQ (table[20].cents, 386.3);
    EXPECT_EQ (table.back().cents, 1901.96);
}

TEST (TuningDocument, MetadataAndPeriods)
{
    // Stretch appears only when it is far enough from 1. At 1.0005 it is hidden, and otherwise it
    // is printed with three decimals, e.g. 0.95 as 0.950.
    const auto with = [] (float stretch)
    { return TuningDocumentExporter::createDocument (input ("S", { 0, 1200 }, 440.0, stretch), "T"); };
    EXPECT_FALSE (with (1.0005f).contains ("Octave Stretch"));
    EXPECT_TRUE (with (1.002f).contains (metadataItem ("Octave Stretch", "1.002")));
    EXPECT_TRUE (with (0.95f).contains (metadataItem ("Octave Stretch", "0.950")));

    // The last entry gives the period, printed with one decimal: 1901.955 becomes 1902.0.
    const auto bp = TuningDocumentExporter::createDocument (input ("BP", { 0, 146.3, 1901.955 }), "T");
    EXPECT_TRUE (bp.contains (metadataItem ("Period", "1902.0 cents")));
    EXPECT_EQ (TuningDocumentExporter::documentPeriod ({ 0, 1901.955 }), 1901.955);

    // A last entry of 737.1 does not become the period: the document still says 1200.0, and an
    // empty list also falls back to 1200.
    const auto gamma = TuningDocumentExporter::createDocument (input ("G", { 0, 35.1, 737.1 }), "T");
    EXPECT_TRUE (gamma.contains (metadataItem ("Period", "1200.0 cents")));
    EXPECT_EQ (TuningDocumentExporter::documentPeriod ({}), 1200.0);

    // A lone 0 means 0 notes, no table rows and an empty circle.
    const auto one = TuningDocumentExporter::createDocument (input ("One", { 0 }), "T");
    EXPECT_TRUE (one.contains (metadataItem ("Notes", "0")));
    EXPECT_FALSE (one.contains ("<tr><td"));
    EXPECT_TRUE (one.contains (">0 notes</text>"));

    // All five HTML special characters are escaped in both the title and the heading, with the
    // apostrophe as the numeric reference &#39;.
    const auto named = TuningDocumentExporter::createDocument (input ("A & B <c> \"d\" 'e'", { 0, 1200 }), "T");
    EXPECT_TRUE (named.contains ("<title>A &amp; B &lt;c&gt; &quot;d&quot; &#39;e&#39; - Tuning Documentation</title>"));
    EXPECT_TRUE (named.contains ("<h1>A &amp; B &lt;c&gt; &quot;d&quot; &#39;e&#39;</h1>"));
}

} // namespace kvelisto
