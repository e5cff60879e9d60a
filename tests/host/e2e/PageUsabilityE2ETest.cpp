// The page as a musician meets it in the real editor (WebKitGTK, 700 x 450): highlights that
// clear, generator names that describe the scale installed, a TUNING tab that follows a preset
// load, nothing under the footer, tables that fit, a one-line header, legible degree buttons,
// and the same font metrics as in chromium. Also writes pictures of the four tabs and the five
// TUNING views to the artifacts folder.

#include "EditorSession.h"

#include <cmath>
#include <iostream>
#include <set>

namespace kvelisto
{

namespace
{
using kvtest::EditorSession;
using kvtest::pageHelpers;
using kvtest::pageProbes;

juce::String script (const juce::String& body)
{
    return juce::String (pageHelpers) + pageProbes() + body;
}

using PageE2E = EditorSession;

TEST_F (PageE2E, ProbesAreFound)
{
    EXPECT_TRUE (pageProbes().contains ("layout()")) << "tests/web/lib/page-probes.js not found";
}

// Hold E4 by MIDI, move the tonic to D on the page, release E4: nothing stays lit.
TEST_F (PageE2E, AHighlightClearsWithItsNoteAcrossATonicChange)
{
    openEditor (script (R"JS(
kv.run(async () => {
  // know when the release of E4 has been handed to the page (after the page's own listener)
  let held = false;
  window.__JUCE__.backend.addEventListener("heldNotesChanged", (voices) => {
    if (voices.notes.includes(64)) held = true;
    else if (held) window.__kvReleased = true;
  });
  document.getElementById("tab-tuning").click();
  await kv.until(() => document.getElementById("circle-lines").children.length === 12);
  const lit = () => [...document.getElementById("circle-lines").children]
    .flatMap((l, k) => l.getAttribute("stroke-width") === "4" ? [k] : []).join(",");
  kvTestReport("armed");
  await kv.until(() => lit() === "4", 5000);
  kvTestReport("lit " + lit());
  for (const name of ["C#", "D"]) {
    document.getElementById("tonic-up").click();
    await kv.until(() => document.getElementById("tonic-display").textContent === name);
  }
  kvTestReport("tonic D");
  // The host releases E4 now; the editor's timer hands the release to the page.
  await kv.until(() => window.__kvReleased === true, 10000);
  document.querySelector('.viz-mode-btn[data-mode="polar"]').click();
  const c = document.getElementById("polar-canvas");
  const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  let gold = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] > 240 && d[i + 1] > 200 && d[i + 1] < 230 && d[i + 2] < 40) gold += 1;
  document.querySelector('.viz-mode-btn[data-mode="circle"]').click();
  kvTestReport("after lit=" + lit() + " gold=" + gold);
});
)JS"));
    ASSERT_TRUE (waitForReport ("armed").has_value()) << "the page never started";
    kvhost::pumpMessages (200);
    audio->sendMidi (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 110));
    EXPECT_EQ (waitForReport ("lit ", 5000).value_or ("(never lit)"), "4");
    ASSERT_TRUE (waitForReport ("tonic D", 5000).has_value());
    audio->sendMidi (juce::MidiMessage::noteOff (1, 64));
    EXPECT_EQ (waitForReport ("after ", 15000).value_or ("(no report)"), "lit= gold=0");
}

TEST_F (PageE2E, GeneratorRefusesWhatItCannotMakeAndNamesWhatItInstalled)
{
    openEditor (script (R"JS(
kv.run(async () => {
  const name = () => document.getElementById("scale-name-display").textContent;
  const degrees = () => kv.native("getScaleDegreeCount")();
  document.getElementById("tab-tuning").click();
  document.getElementById("generator-header").click();
  const type = document.getElementById("generator-type");
  const set = (id, v) => { document.getElementById(id).value = v; document.getElementById(id).dispatchEvent(new Event("input")); };
  const generate = () => document.getElementById("btn-generate").click();

  set("gen-divisions", "100");
  generate();
  await kv.sleep(300);
  kvTestReport("refused " + document.getElementById("gen-divisions-message").textContent + " | " + name() + " | "
    + await kv.native("getTuningName")() + " | " + await degrees());

  set("gen-divisions", "31");
  generate();
  await kv.until(() => name() === "31-EDO", 5000);
  kvTestReport("edo " + name() + " " + await kv.native("getTuningName")() + " " + await degrees());

  type.value = "rank2";
  type.dispatchEvent(new Event("change"));
  set("gen-generator", "600");
  generate();
  await kv.until(() => name().startsWith("Rank-2 (600.0"), 5000);
  kvTestReport("rank2 " + name().replace("\u00a2", "c") + " | " + await degrees());
});
)JS"));
    EXPECT_EQ (waitForReport ("refused ").value_or ("(none)"),
               "Divisions: a whole number from 5 to 53 | 12-TET Standard | 12-TET Standard | 12");
    EXPECT_EQ (waitForReport ("edo ").value_or ("(none)"), "31-EDO 31-EDO 31");
    // 600 cents meets the octave after two steps: two notes are installed, and the name says so.
    EXPECT_EQ (waitForReport ("rank2 ").value_or ("(none)"), "Rank-2 (600.0c, 2 notes) | 2");
}

// A preset that carries another tuning, loaded from the page's preset list: the TUNING tab shows
// that tuning at once, though nothing on the tab asked for it.
TEST_F (PageE2E, TheTuningTabFollowsAPresetLoad)
{
    openEditor (script (R"JS(
kv.run(async () => {
  const rows = () => document.querySelectorAll("#interval-list .interval-row").length;
  const name = () => document.getElementById("scale-name-display").textContent;
  document.getElementById("tab-tuning").click();
  // two presets: 19-EDO and a 12-note temperament (set through the natives, not the tab)
  if (!await kv.native("loadEmbeddedTuning")("edo/19")) throw new Error("no edo/19");
  if (!await kv.native("savePreset")("E2E Nineteen")) throw new Error("save failed");
  if (!await kv.native("loadEmbeddedTuning")("historical/young1799")) throw new Error("no young1799");
  if (!await kv.native("savePreset")("E2E Young")) throw new Error("save failed");
  await kv.until(() => rows() === 12 && name() === "Young 1799", 5000);
  kvTestReport("before " + rows() + " " + name());

  document.getElementById("preset-name-button").click();
  const entry = await kv.until(() => [...document.querySelectorAll("#preset-dropdown .preset-item")]
    .find((e) => e.textContent === "E2E Nineteen"), 5000);
  entry.click();
  await kv.until(() => rows() === 19 && name() === "19-EDO", 5000).catch(() => {});
  kvTestReport("after " + rows() + " " + name() + " " + document.querySelectorAll("#circle-lines line").length);
});
)JS"));
    EXPECT_EQ (waitForReport ("before ").value_or ("(none)"), "12 Young 1799");
    EXPECT_EQ (waitForReport ("after ").value_or ("(none)"), "19 19-EDO 19");
}

// Each tab, and the TUNING tab with both sections open: every control can be scrolled into the
// tab panel, none lies under the footer, each is what the pointer hits.
TEST_F (PageE2E, EveryControlCanBeReachedAndNoneLiesUnderTheFooter)
{
    openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  // show every optional group: custom intervals and the custom degree toggles
  for (const [id, v] of [["freeInterval", "16"], ["glissandoInterval", "16"], ["glissandoScale", "3"]]) {
    const s = document.getElementById(id);
    s.value = v;
    s.dispatchEvent(new Event("change"));
  }
  for (const [tab, open] of [["sound"], ["techniques"], ["tuning"], ["tuning", true], ["effects"]]) {
    document.getElementById("tab-" + tab).click();
    if (open) {
      document.getElementById("library-header").click();
      await kv.until(() => document.querySelectorAll("#library-list .library-item").length > 0, 5000);
      document.getElementById("generator-header").click();
    }
    await frame(); await frame();
    const { checked, problems } = probes.layout();
    kvTestReport("layout " + tab + (open ? "+open" : "") + " " + checked + " " + JSON.stringify(problems));
  }
});
)JS"));
    for (const char* tab : { "sound", "techniques", "tuning", "tuning+open", "effects" })
    {
        const auto report = waitForReport ("layout ");
        ASSERT_TRUE (report.has_value()) << tab;
        const auto text = juce::String (*report);
        EXPECT_TRUE (text.startsWith (juce::String (tab) + " ")) << text;
        EXPECT_TRUE (text.endsWith (" []")) << text;
        EXPECT_GE (text.fromFirstOccurrenceOf (" ", false, false).getIntValue(), 20) << text;
    }
}

// Tables keep 9 px text: those that fit show whole, the 19-degree matrix scrolls sideways inside
// the view with its header row and degree column in sight.
TEST_F (PageE2E, MatrixAndRotationFitAt12And19Degrees)
{
    openEditor (script (R"JS(
kv.run(async () => {
  document.getElementById("tab-tuning").click();
  for (const n of [12, 19]) {
    if (n === 19 && !await kv.native("loadEmbeddedTuning")("edo/19")) throw new Error("no edo/19");
    await kv.until(() => document.querySelectorAll("#interval-list .interval-row").length === n, 5000);
    for (const mode of ["matrix", "rotation"]) {
      document.querySelector('.viz-mode-btn[data-mode="' + mode + '"]').click();
      const f = probes.tableFits(mode + "-view");
      const s = probes.tableScrolls(mode + "-view");
      kvTestReport("fit " + mode + " " + f.columns + " " + f.rows + " " + (s.scrolls ? "scrolls " + (s.allRowsShown ? "sideways " : "") + s.inView
        + " " + s.farCornerShown + " " + s.headerShown + " " + s.labelsShown : f.fits + " " + f.scrollBars) + " " + s.smallest);
    }
  }
});
)JS"));
    // at 19 degrees the matrix scrolls sideways only: every row shows above its scroll bar
    for (const char* expected : { "matrix 12 12 true 0 9", "rotation 12 12 true 0 9", "matrix 19 19 scrolls sideways true true true true 9",
                                  "rotation 19 19 true 0 9" })
        EXPECT_EQ (waitForReport ("fit ").value_or ("(none)"), expected);
}

TEST_F (PageE2E, ALongPresetNameKeepsTheHeaderOnOneLine)
{
    openEditor (script (R"JS(
kv.run(async () => {
  const long = "Celestial Harp over Glass Rain at Midnight - ".repeat(3).slice(0, 128);
  if (!await kv.native("savePreset")(long)) throw new Error("the plug-in refused a 128-character name");
  document.getElementById("preset-name-button").click();
  const entry = await kv.until(() => [...document.querySelectorAll("#preset-dropdown .preset-item")]
    .find((e) => e.textContent === long), 5000);
  entry.click();
  await kv.until(() => document.getElementById("preset-name-display").textContent === long, 5000);
  const h = probes.headerOnOneLine();
  kvTestReport("header " + h.inside + " " + h.oneRow + " " + h.nameClipped + " "
    + (document.getElementById("preset-name-display").title === long) + " " + (h.nameHeight < 16));
});
)JS"));
    EXPECT_EQ (waitForReport ("header ").value_or ("(none)"), "true true true true true");
}

TEST_F (PageE2E, DegreeButtonsAreLegibleOnAndOff)
{
    openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("setGlissCustomDegrees")(0b101010101010, 0);
  const s = document.getElementById("glissandoScale");
  s.value = "3";
  s.dispatchEvent(new Event("change"));
  document.getElementById("tab-techniques").click();
  await kv.until(() => document.querySelectorAll("#degreeButtonContainer .degree-btn").length === 12);
  // the page built its buttons from the mask it read at start; light some and not others
  document.querySelector('#degreeButtonContainer [data-degree="0"]').click();
  const { on, off, apart } = probes.degreeButtons();
  kvTestReport("contrast " + on.toFixed(2) + " " + off.toFixed(2) + " " + apart.toFixed(2));
});
)JS"));
    const auto report = waitForReport ("contrast ");
    ASSERT_TRUE (report.has_value());
    std::cout << "WebKitGTK degree buttons (on, off, on/off apart): " << *report << "\n";
    const auto w = juce::StringArray::fromTokens (juce::String (*report), " ", "");
    ASSERT_EQ (w.size(), 3) << *report;
    EXPECT_GE (w[0].getDoubleValue(), 4.5) << "on: " << *report;
    EXPECT_GE (w[1].getDoubleValue(), 4.5) << "off: " << *report;
    EXPECT_GE (w[2].getDoubleValue(), 3.0) << "on and off backgrounds: " << *report;
}

// axe-core (the page tests' own copy) in WebKitGTK: nothing critical or serious on any tab or
// TUNING view (and the Matrix at 19 degrees, with the interval list's deviations beside it), and no
// text of any below 9 px.
TEST_F (PageE2E, AxeFindsNothingSeriousAndNoTextIsBelow9Px)
{
    const auto axe = juce::File (KV_PAGE_TESTS_DIR).getChildFile ("node_modules/axe-core/axe.min.js");
    if (! axe.existsAsFile())
        GTEST_SKIP() << "axe-core is not installed (scripts/setup.sh installs it)";

    openEditor (script (axe.loadFileAsString() + juce::String (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  const states = [["sound"], ["techniques"], ["effects"], ...["circle", "polar", "matrix", "truekeys", "rotation"].map((v) => ["tuning", v]),
    ["tuning", "matrix", 19]];
  for (const [tab, view, degrees] of states) {
    if (degrees && !await kv.native("loadEmbeddedTuning")("edo/" + degrees)) throw new Error("no edo/" + degrees);
    if (degrees) await kv.until(() => document.querySelectorAll("#interval-list .interval-row").length === degrees, 5000);
    document.getElementById("tab-" + tab).click();
    if (view) document.querySelector('.viz-mode-btn[data-mode="' + view + '"]').click();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const found = (await axe.run(document, { resultTypes: ["violations"] })).violations;
    const serious = found.filter((v) => v.impact === "critical" || v.impact === "serious").map((v) => v.id);
    const texts = probes.texts().filter((t) => !/(^|> )(h1\.title|div\.brand)$/.test(t.name));
    const smallest = texts.reduce((a, b) => (b.size < a.size ? b : a), texts[0]);
    kvTestReport("axe " + tab + (view ? "/" + view : "") + (degrees ? "/" + degrees : "") + " serious [" + serious.join(",") + "] all " + found.length
      + " smallest " + smallest.size.toFixed(1) + " " + smallest.name);
  }
});
)JS")));
    for (int k = 0; k < 9; ++k)
    {
        const auto report = waitForReport ("axe ", 60000);
        ASSERT_TRUE (report.has_value());
        std::cout << "WebKitGTK axe " << *report << "\n";
        EXPECT_NE (report->find (" serious [] "), std::string::npos) << *report;
        const auto size = juce::String (*report).fromFirstOccurrenceOf (" smallest ", false, false).getDoubleValue();
        EXPECT_GE (size, 8.99) << *report;
    }
}

// The page's font stack lands on fonts with the same metrics in WebKitGTK as in chromium (the
// page tests print chromium's figures: serif 1170, mono 1620, SOUND content 301 px).
TEST_F (PageE2E, FontMetricsMatchChromium)
{
    openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  await document.fonts.ready;
  const m = probes.fontMetrics();
  kvTestReport("fonts " + m.serif + " " + m.mono + " " + m.sound);
});
)JS"));
    const auto report = waitForReport ("fonts ");
    ASSERT_TRUE (report.has_value());
    std::cout << "WebKitGTK font metrics (serif, mono, SOUND content): " << *report << "\n";
    const auto w = juce::StringArray::fromTokens (juce::String (*report), " ", "");
    ASSERT_EQ (w.size(), 3) << *report;
    EXPECT_NEAR (w[0].getIntValue(), 1170, 2) << *report;
    EXPECT_NEAR (w[1].getIntValue(), 1620, 2) << *report;
    EXPECT_NEAR (w[2].getIntValue(), 301, 1) << *report;
}

// Pictures of the four tabs and of the five TUNING views with C, E and G held, taken with real
// clicks: <prefix>-webkit-tab-<tab>.png and <prefix>-webkit-view-<view>.png, prefix from
// KVELISTO_SHOT_PREFIX ("after" unless set).
TEST_F (PageE2E, PicturesOfTheTabsAndTheTuningViews)
{
    auto& editor = openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  const report = (name, clickable, watched) => {
    const r = clickable.getBoundingClientRect();
    kvTestReport("target " + name + " " + r.left + " " + r.top + " " + r.width + " " + r.height);
    new MutationObserver(() => { if (watched.classList.contains("active")) kvTestReport("shown " + name); })
      .observe(watched, { attributes: true, attributeFilter: ["class"] });
  };
  for (const tab of ["sound", "techniques", "effects", "tuning"])
    report("tab-" + tab, document.getElementById("tab-" + tab), document.getElementById(tab + "-tab"));
  // the view buttons have a place once the TUNING tab shows; Circle, shown first, comes last
  await kv.until(() => document.getElementById("tuning-tab").classList.contains("active"), 20000);
  for (const mode of ["polar", "matrix", "truekeys", "rotation", "circle"]) {
    const b = document.querySelector('.viz-mode-btn[data-mode="' + mode + '"]');
    report("view-" + mode, b, b);
  }
});
)JS"));

    const auto nextTarget = [this]() -> std::pair<std::string, juce::Rectangle<int>>
    {
        const auto r = waitForReport ("target ");
        if (! r.has_value())
            return {};
        const auto text = juce::String (*r).trim();
        return { text.upToFirstOccurrenceOf (" ", false, false).toStdString(),
                 parseRect (text.fromFirstOccurrenceOf (" ", false, false).toStdString()) };
    };

    ASSERT_TRUE (plugin->setParameterText ("decayTime", "20")); // the chord rings for every view
    const auto prefix = juce::SystemStats::getEnvironmentVariable ("KVELISTO_SHOT_PREFIX", "after");
    const auto dir = artifactsDir();
    ASSERT_TRUE (dir.createDirectory());
    kvhost::pumpMessages (1000); // the pictures and fonts settle

    const auto picture = [&] (const std::string& name)
    {
        kvhost::pumpMessages (700);
        const auto image = editor.capture();
        ASSERT_TRUE (image.isValid());
        std::set<juce::uint32> colours;
        for (int y = 0; y < image.getHeight(); y += 7)
            for (int x = 0; x < image.getWidth(); x += 7)
                colours.insert (image.getPixelAt (x, y).getARGB());
        EXPECT_GT (colours.size(), 50u) << name;
        const auto file = dir.getChildFile (prefix + "-webkit-" + juce::String (name) + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
        std::cout << "wrote " << file.getFullPathName() << "\n";
    };
    const auto chord = [this] (bool on)
    {
        for (const int note : { 60, 64, 67 })
            audio->sendMidi (on ? juce::MidiMessage::noteOn (1, note, (juce::uint8) 100) : juce::MidiMessage::noteOff (1, note));
    };
    const auto visit = [&] (const std::string& name, juce::Rectangle<int> rect)
    {
        ASSERT_GT (rect.getWidth(), 0) << name;
        if (name == "view-polar")
            chord (true);        // C major held: Polar and Circle light C, E and G, True Keys lists them
        if (name != "tab-sound") // shown at start
        {
            editor.click (rect.getCentre());
            ASSERT_EQ (waitForReport ("shown ", 5000).value_or ("(none)"), name);
        }
        picture (name);
    };

    // The four tabs' places come first; the views' once the TUNING tab shows. All of a group
    // are read before clicking, since waiting for "shown" passes over other reports.
    std::vector<std::pair<std::string, juce::Rectangle<int>>> targets;
    for (int i = 0; i < 9; ++i)
    {
        if (i == 4)
        {
            for (auto& [name, rect] : targets)
                visit (name, rect);
            targets.clear();
        }
        targets.push_back (nextTarget());
        ASSERT_FALSE (targets.back().first.empty()) << "target " << i;
    }
    for (auto& [name, rect] : targets)
        visit (name, rect);
    chord (false);
}

} // namespace

} // namespace kvelisto
