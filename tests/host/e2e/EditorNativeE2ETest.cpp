// The real editor in the test host as a musician meets it on the desktop: keys typed after a
// click reach the page, the window follows the display's scale with the whole page in it, the
// lights follow the keys held and the voice counter the voices in use, and an editor nobody
// touches leaves its page alone. Input is real X input (XTEST); the page reports through the
// editor's test hook.

#include "EditorSession.h"

#include "X11Desktop.h"
#include "X11Session.h"
#include "XdndDrop.h"

#include <algorithm>
#include <cmath>

namespace kvelisto
{

namespace
{
using kvtest::EditorSession;
using kvtest::pageHelpers;

juce::String script (const char* body)
{
    return juce::String (pageHelpers) + body;
}

std::vector<std::string> words (const std::string& s)
{
    std::vector<std::string> out;
    for (auto& t : juce::StringArray::fromTokens (juce::String (s).trim(), " ", ""))
        out.push_back (t.toStdString());
    return out;
}

/** The X resources replaced for as long as this lives (the end-to-end tests run alone on their
    display, one after the other). */
class ScopedXResources
{
public:
    explicit ScopedXResources (const std::string& text) : saved (kvhost::x11::resources())
    {
        kvhost::x11::setResources (text);
    }
    ~ScopedXResources() { kvhost::x11::setResources (saved); }

private:
    std::string saved;
};

/** What the screen shows in the editor's area, black where the area reaches past the screen. */
juce::Image capture (const kvhost::EditorWindow& window)
{
    const auto area = window.screenBounds();
    const auto pixels = kvhost::x11::grabClipped (area.getX(), area.getY(), area.getWidth(), area.getHeight());
    if (pixels.empty())
        return {};
    juce::Image image (juce::Image::ARGB, area.getWidth(), area.getHeight(), false);
    juce::Image::BitmapData data (image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            data.setPixelColour (x, y, juce::Colour ((juce::uint32) pixels[(size_t) (y * area.getWidth() + x)]));
    return image;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); y += 3)
        for (int x = 0; x < a.getWidth(); x += 3)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

/** The editor's picture once it has stopped changing (the page drawn, its fonts and pictures in). */
juce::Image settledCapture (const kvhost::EditorWindow& window)
{
    juce::Image last;
    juce::Image settled;
    kvtest::pumpUntilScaled ([&]
                             {
        auto now = capture (window);
        if (samePixels (now, last))
            settled = now;
        last = now;
        return settled.isValid(); },
                             15000);
    return settled.isValid() ? settled : last;
}

/** The mean difference (0..255 per channel) between `image`, drawn at `scale` device pixels per
    page pixel, and `reference`, drawn at 1, over `area` in page pixels; only what `image` shows
    on screen (not black past its edge) counts. -1 when nothing of the area is on screen. */
double meanDifference (const juce::Image& image, double scale, const juce::Image& reference, juce::Rectangle<int> area)
{
    double sum = 0.0;
    long count = 0;
    const int block = std::max (1, (int) std::round (scale));
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const int sx = (int) std::floor (x * scale), sy = (int) std::floor (y * scale);
            if (sx + block > image.getWidth() || sy + block > image.getHeight())
                continue;
            float r = 0, g = 0, b = 0;
            bool offScreen = false;
            for (int dy = 0; dy < block; ++dy)
                for (int dx = 0; dx < block; ++dx)
                {
                    const auto c = image.getPixelAt (sx + dx, sy + dy);
                    offScreen = offScreen || c.getARGB() == 0xff000000u;
                    r += c.getRed();
                    g += c.getGreen();
                    b += c.getBlue();
                }
            if (offScreen)
                continue;
            const float n = (float) (block * block);
            const auto ref = reference.getPixelAt (x, y);
            sum += (std::abs (r / n - ref.getRed()) + std::abs (g / n - ref.getGreen()) + std::abs (b / n - ref.getBlue())) / 3.0;
            ++count;
        }
    return count > 0 ? sum / (double) count : -1.0;
}

class EditorNativeE2E : public EditorSession
{
protected:
    static void save (const juce::Image& image, const juce::String& name)
    {
        const auto dir = artifactsDir();
        if (! dir.createDirectory())
            return;
        const auto file = dir.getChildFile (name);
        file.deleteFile();
        juce::FileOutputStream out (file);
        if (out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out))
            std::cout << "wrote " << file.getFullPathName() << "\n";
    }

    /** The plug-in's interval `index` in cents, as it would save it. */
    double savedInterval (int index)
    {
        auto xml = kvtest::pluginXml (plugin->saveState());
        if (xml == nullptr)
            return -1.0;
        auto* custom = xml->getChildByName ("CustomState");
        if (custom == nullptr)
            return -1.0;
        const auto tuning = juce::JSON::parse (custom->getStringAttribute ("data"));
        return index < tuning["intervals"].size() ? (double) tuning["intervals"][index] : -1.0;
    }
};

// In a window with the desktop's title bar, as a DAW shows a plug-in: a click on a field gives
// the page the keyboard (even when the page has had it before and the window manager took it
// back at the click), Tab moves inside the page, and a click outside the editor gives the
// keyboard back to the host.
TEST_F (EditorNativeE2E, KeysTypedAfterAClickReachThePageAndTabMovesInsideIt)
{
    auto& editor = openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  kvTestReport("tab " + kv.rect(document.getElementById("tab-tuning")));
  await kv.until(() => document.getElementById("tuning-tab").classList.contains("active"), 20000);
  const field = (i) => document.querySelector('#interval-list .interval-cents[data-index="' + i + '"]');
  await kv.until(() => field(2) && field(4));
  document.addEventListener("focusin", (e) =>
    kvTestReport("focus " + (e.target.classList.contains("interval-cents") ? "cents " + e.target.dataset.index : e.target.tagName)));
  window.addEventListener("blur", () => kvTestReport("page lost the keyboard"));
  kvTestReport("field " + kv.rect(field(2)));
  kvTestReport("field " + kv.rect(field(4)));
});
)JS"),
                               kvhost::EditorWindow::Frame::titled);

    // The user comes to the TUNING tab with a click, as anyone would before typing: the page
    // has had the keyboard once already when the field is clicked.
    const auto tab = waitForReport ("tab ");
    ASSERT_TRUE (tab.has_value()) << "the page never started";
    editor.click (parseRect (*tab).getCentre(), 0);

    std::vector<juce::Rectangle<int>> fields;
    for (int i = 0; i < 2; ++i)
    {
        const auto r = waitForReport ("field ");
        ASSERT_TRUE (r.has_value()) << "the page never showed the interval list";
        fields.push_back (parseRect (*r));
        ASSERT_GT (fields.back().getWidth(), 10) << *r;
    }
    ASSERT_NEAR (savedInterval (2), 200.0, 1e-6);

    // Click D's cents field, select what it holds, type a new value and Return.
    editor.click (fields[0].getCentre(), 0);
    ASSERT_EQ (waitForReport ("focus ", 5000).value_or ("(none)"), "cents 2");
    ASSERT_TRUE (kvhost::x11::tapKey ("a", true));
    ASSERT_TRUE (kvhost::x11::typeText ("205"));
    ASSERT_TRUE (kvhost::x11::tapKey ("Return"));
    EXPECT_TRUE (kvtest::pumpUntilScaled ([&]
                                          { return std::abs (savedInterval (2) - 205.0) < 1e-6; },
                                          5000))
        << "the plug-in holds " << savedInterval (2) << " cents for D: the keys never reached the field";

    // (An element may hear that it has the focus more than once: when the page gets the
    // keyboard, when the click lands, when Return has taken the value.)
    const auto nextFocusOtherThan = [this] (const std::string& before)
    {
        std::optional<std::string> focus;
        while ((focus = waitForReport ("focus ", 5000)) && *focus == before)
        {
        }
        return focus.value_or ("(none)");
    };
    // Return kept the field: Tab goes on to the next interval.
    ASSERT_TRUE (kvhost::x11::tapKey ("Tab"));
    EXPECT_EQ (nextFocusOtherThan ("cents 2"), "cents 3");

    // Tab goes on to the next field, where typing lands too.
    editor.click (fields[1].getCentre(), 0);
    ASSERT_EQ (nextFocusOtherThan ("cents 3"), "cents 4");
    ASSERT_TRUE (kvhost::x11::tapKey ("Tab"));
    EXPECT_EQ (nextFocusOtherThan ("cents 4"), "cents 5");
    ASSERT_TRUE (kvhost::x11::tapKey ("a", true));
    ASSERT_TRUE (kvhost::x11::typeText ("512"));
    ASSERT_TRUE (kvhost::x11::tapKey ("Return"));
    EXPECT_TRUE (kvtest::pumpUntilScaled ([&]
                                          { return std::abs (savedInterval (5) - 512.0) < 1e-6; },
                                          5000))
        << "the plug-in holds " << savedInterval (5) << " cents for F";
    EXPECT_NEAR (savedInterval (4), 400.0, 1e-6);

    // A click on the window's title bar, outside the editor: the keyboard goes back to the host,
    // and what is typed then does not reach the page.
    editor.click (fields[1].getCentre(), 0);
    ASSERT_EQ (nextFocusOtherThan ("cents 5"), "cents 4");
    editor.click ({ 300, -10 });
    ASSERT_TRUE (waitForReport ("page lost the keyboard", 5000).has_value()) << "the page kept the keyboard";
    ASSERT_TRUE (kvhost::x11::typeText ("333"));
    ASSERT_TRUE (kvhost::x11::tapKey ("Return"));
    editor.click (fields[0].getCentre(), 0);
    ASSERT_EQ (nextFocusOtherThan ("cents 4"), "cents 2");
    EXPECT_NEAR (savedInterval (4), 400.0, 1e-6) << "keys typed outside the editor reached the page";
}

// A click on an EFFECTS knob or on the A4 REF knob gives it the keyboard: the arrow keys move
// it. Tab from the page's last control goes round to its first, without leaving the page. The
// ring of a key Tab reaches shows on the key: cream on a black key, and on a white key's upper
// corners too, where the black keys beside it lie.
TEST_F (EditorNativeE2E, AClickedKnobTakesTheArrowKeysAndTabGoesRoundThePage)
{
    auto& editor = openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  window.addEventListener("blur", () => kvTestReport("page lost the keyboard"));
  document.addEventListener("focusin", (e) => kvTestReport("focus " + (e.target.id || e.target.tagName)));
  const watch = (id, name) => new MutationObserver(() => kvTestReport(name + " " + document.getElementById(id).textContent))
    .observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
  watch("chorusDepthValue", "depth");
  watch("ref-pitch-value", "a4");
  document.getElementById("tab-effects").click();
  await kv.settled();
  kvTestReport("knob " + kv.rect(document.getElementById("chorusDepthKnob")));
  await kv.until(() => document.getElementById("chorusDepthValue").textContent === "51%", 20000);
  document.getElementById("tab-tuning").click();
  await kv.settled();
  kvTestReport("knob " + kv.rect(document.getElementById("ref-pitch-knob")));
  await kv.until(() => document.getElementById("ref-pitch-value").textContent === "440.8 Hz", 20000);
  document.getElementById("tooltip-toggle").focus();
  kvTestReport("last stop");
  await kv.until(() => document.activeElement.id === "preset-prev", 20000);
  document.addEventListener("focusin", (e) => { if (e.target.dataset.note) kvTestReport("key " + e.target.dataset.note + " " + kv.rect(e.target)); });
  document.querySelector('#keyboard-viz [data-note="69"]').focus();
  kvTestReport("on A4");
});
)JS"),
                               kvhost::EditorWindow::Frame::titled);

    struct Knob
    {
        const char *name, *id, *after;
    };
    for (const auto& k : { Knob { "depth ", "chorusDepthKnob", "51%" }, Knob { "a4 ", "ref-pitch-knob", "440.8 Hz" } })
    {
        SCOPED_TRACE (k.id);
        const auto knob = waitForReport ("knob ");
        ASSERT_TRUE (knob.has_value()) << "the page never showed the knob";
        const auto seen = linesSeen;
        editor.click (parseRect (*knob).getCentre(), 0);
        ASSERT_EQ (waitForReport (std::string ("focus ") + k.id, 5000).value_or ("(not focused)"), "") << "the click gave the knob no focus";
        linesSeen = seen;
        ASSERT_TRUE (kvhost::x11::tapKey ("Up"));
        EXPECT_EQ (waitForReport (k.name, 5000).value_or ("(unchanged: the knob did not take the key)"), k.after);
    }

    ASSERT_TRUE (waitForReport ("last stop").has_value());
    const auto fromHere = linesSeen;
    ASSERT_TRUE (kvhost::x11::tapKey ("Tab"));
    std::optional<std::string> focus;
    while ((focus = waitForReport ("focus ", 5000)) && *focus == "tooltip-toggle")
    {
    }
    EXPECT_EQ (focus.value_or ("(nothing)"), "preset-prev");
    const auto lines = reportLines();
    for (auto i = fromHere; i < lines.size(); ++i)
        EXPECT_NE (lines[i], "page lost the keyboard") << "Tab left the page";

    // From A4, Tab to A#4 (black) and B4 (white, A#4 over its upper left corner).
    ASSERT_TRUE (waitForReport ("on A4").has_value());
    struct Ring
    {
        const char* key;
        std::vector<juce::Point<int>> at; // from the key's top left
        juce::Colour colour;
    };
    const Ring rings[] = {
        { "70 ", { { 2, 14 }, { 11, 14 } }, juce::Colour (0xffFFF8DC) },
        { "71 ", { { 2, 2 }, { 2, 20 }, { 12, 38 } }, juce::Colour (0xff3C5C1A) },
    };
    for (const auto& ring : rings)
    {
        SCOPED_TRACE (ring.key);
        ASSERT_TRUE (kvhost::x11::tapKey ("Tab"));
        const auto key = waitForReport (std::string ("key ") + ring.key, 5000);
        ASSERT_TRUE (key.has_value()) << "Tab did not reach the key";
        const auto box = parseRect (*key);
        const auto shows = [&]
        {
            const auto image = editor.capture();
            for (const auto p : ring.at)
            {
                const auto c = image.getPixelAt (box.getX() + p.x, box.getY() + p.y);
                if (std::abs (c.getRed() - ring.colour.getRed()) > 6 || std::abs (c.getGreen() - ring.colour.getGreen()) > 6
                    || std::abs (c.getBlue() - ring.colour.getBlue()) > 6)
                    return false;
            }
            return true;
        };
        EXPECT_TRUE (kvtest::pumpUntilScaled (shows, 3000)) << "the ring does not show where it should";
    }
}

/** How many pixels of `area` (editor coordinates) are darker than anything the page draws: the
    desktop's hover texts are drawn near black. */
int tooltipPixels (const juce::Image& image, juce::Rectangle<int> area)
{
    int dark = 0;
    for (int y = std::max (0, area.getY()); y < std::min (image.getHeight(), area.getBottom()); ++y)
        for (int x = std::max (0, area.getX()); x < std::min (image.getWidth(), area.getRight()); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            dark += std::max ({ c.getRed(), c.getGreen(), c.getBlue() }) < 40 ? 1 : 0;
        }
    return dark;
}

// The desktop's hover texts (the web view's native tooltips) stay out of the way: the preset
// name's hover text shows while the pointer rests on it, but not over the list that a click on
// the name opens; "Save preset" shows on the Save button, but not while its dialog is open.
TEST_F (EditorNativeE2E, NoHoverTextCoversTheOpenPresetListOrStaysWhileTheSaveDialogIsOpen)
{
    auto& editor = openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  await kv.settled();
  kvTestReport("name " + kv.rect(document.getElementById("preset-name-button")));
  kvTestReport("save " + kv.rect(document.getElementById("preset-save")));
  new MutationObserver(() => kvTestReport("list " + document.getElementById("preset-dropdown").classList.contains("open")))
    .observe(document.getElementById("preset-dropdown"), { attributes: true, attributeFilter: ["class"] });
});
)JS"));
    const auto name = waitForReport ("name ");
    const auto save = waitForReport ("save ");
    ASSERT_TRUE (name.has_value() && save.has_value()) << "the page never started";
    const auto nameBox = parseRect (*name), saveBox = parseRect (*save);
    const auto origin = editor.screenBounds().getPosition();
    const auto hover = [&] (juce::Point<int> at)
    { kvhost::x11::movePointer (origin.x + at.x, origin.y + at.y); };
    // A hover text shows below the pointer within a second or so of resting there.
    const auto below = [] (juce::Rectangle<int> box)
    { return juce::Rectangle<int> (box.getX() - 60, box.getBottom(), box.getWidth() + 160, 60); };
    const auto shows = [&] (juce::Rectangle<int> area, int ms)
    { return kvtest::pumpUntilScaled ([&]
                                      { return tooltipPixels (editor.capture(), area) > 50; },
                                      ms); };

    // The name's hover text, then the list opened by a click, the pointer still on the name.
    hover (nameBox.getCentre());
    ASSERT_TRUE (shows (below (nameBox), 10000)) << "no hover text over the name: this desktop shows none, the test proves nothing";
    editor.click (nameBox.getCentre());
    ASSERT_EQ (waitForReport ("list ", 5000).value_or ("(none)"), "true");
    for (const int dx : { 2, -2, 1 })
        hover (nameBox.getCentre().translated (dx, 0));
    EXPECT_FALSE (shows (below (nameBox), 2500)) << "a hover text covers the open list";
    editor.click ({ 100, 20 });
    ASSERT_EQ (waitForReport ("list ", 5000).value_or ("(none)"), "false");

    // Save's hover text, then its dialog, the pointer still on the button.
    hover (saveBox.getCentre());
    ASSERT_TRUE (shows (below (saveBox), 10000)) << "no hover text over Save";
    editor.click (saveBox.getCentre());
    ASSERT_TRUE (kvhost::pumpUntil ([]
                                    { return kvhost::x11::windowWithTitleShown ("Save Preset"); },
                                    10000))
        << "no save dialog appeared";
    for (const int dx : { 2, -2, 1 })
        hover (saveBox.getCentre().translated (dx, 0));
    EXPECT_FALSE (shows (below (saveBox), 2500)) << "Save's hover text stays while its dialog is open";
}

// The editor at the desktop's scale (Xft.dpi, as a desktop sets it for its toolkits) and at a
// host's content scale: a window of that many device pixels, showing the whole page laid out at
// 700 x 450, like the window at 1x seen closer. Screenshots of each land in the artefacts. At each
// scale the page also lays out as at 1x where it is tight: the SOUND tab's last row whole above
// the footer with nothing to scroll; with 19 degrees the interval list's header whole and its rows
// with no sideways scrolling, the Matrix's last row above its scroll bar, nothing drawn over
// anything else on the Polar wheel.
TEST_F (EditorNativeE2E, TheWindowFollowsTheDisplaysScaleWithTheWholePageInIt)
{
    struct Case
    {
        const char* name;
        const char* xftDpi;
        float hostScale; // 0: the host says nothing
        double scale;
    };
    const Case cases[] = {
        { "1x", "96", 0.0f, 1.0 },
        { "2x", "192", 0.0f, 2.0 },
        { "host-1.5x", "96", 1.5f, 1.5 },
    };

    const juce::String pageScript = kvtest::pageProbes() + R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  const view = (mode) => document.querySelector('.viz-mode-btn[data-mode="' + mode + '"]').click();
  const measure = async () => {
    const sound = probes.soundTab();
    document.getElementById("tab-tuning").click();
    if (await kv.native("getScaleDegreeCount")() !== 19 && !await kv.native("loadEmbeddedTuning")("edo/19")) throw new Error("no edo/19");
    await kv.until(() => document.querySelectorAll("#interval-list .interval-row").length === 19, 10000);
    probes.recordWheel();
    view("polar");
    const wheel = probes.wheelClashes();
    const list = probes.intervalList();
    view("matrix");
    const matrix = probes.tableScrolls("matrix-view");
    view("circle");
    document.getElementById("tab-sound").click();
    kvTestReport("sound " + JSON.stringify(sound));
    kvTestReport("layout " + ["soundScrolls " + sound.scrolls, "soundRowClear " + (sound.lowest <= sound.footer - 4),
      "listHeaderWhole " + list.headerWhole, "listSideways " + list.sideways, "deviationsCut " + list.deviationsCut,
      "matrixAllRows " + matrix.allRowsShown, "wheelClashes " + wheel.clash.join(",")].join(" | "));
  };
  let measured = Promise.resolve();
  const report = () => {
    measured = measured.then(measure).then(() => kvTestReport("page " + window.innerWidth + " " + window.innerHeight))
      .catch((e) => kvTestReport("error " + e));
  };
  window.addEventListener("resize", report);
  report();
});
)JS";

    juce::Image reference;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScopedXResources resources (std::string ("Xft.dpi:\t") + c.xftDpi + "\n");
        auto& editor = openEditor (script (pageScript.toRawUTF8()));
        ASSERT_TRUE (waitForReport ("page ").has_value()) << "the page never started";
        if (c.hostScale > 0.0f)
            editor.getEditor()->setScaleFactor (c.hostScale);

        const auto expected = juce::Point<int> (juce::roundToInt (700 * c.scale), juce::roundToInt (450 * c.scale));
        EXPECT_TRUE (kvtest::pumpUntilScaled ([&]
                                              { return editor.screenBounds().getBottomRight() - editor.screenBounds().getPosition() == expected; },
                                              10000))
            << "window " << editor.screenBounds().toString() << ", expected " << expected.toString();

        // The page is laid out at 700 x 450 whatever the window's size.
        std::optional<std::string> page;
        while (auto next = waitForReport ("page ", 1000))
            page = next;
        std::string layout = "(never measured)";
        for (const auto& line : reportLines())
            if (line.rfind ("layout ", 0) == 0)
                layout = line.substr (7);
        EXPECT_EQ (layout, "soundScrolls 0 | soundRowClear true | listHeaderWhole true | listSideways false | deviationsCut 0 | "
                           "matrixAllRows true | wheelClashes ");
        const auto image = settledCapture (editor);
        ASSERT_TRUE (image.isValid());
        save (image, juce::String ("editor-scale-") + c.name + ".png");

        if (reference.isNull())
        {
            reference = image;
            continue;
        }
        // Like the 1x picture seen closer: as a whole, and the footer (the page's last 55 px).
        const auto whole = meanDifference (image, c.scale, reference, { 0, 0, 700, 450 });
        const auto footer = meanDifference (image, c.scale, reference, { 0, 395, 700, 55 });
        std::cout << "[ measured ] " << c.name << ": " << image.getWidth() << " x " << image.getHeight()
                  << ", mean difference from 1x " << whole << " (footer " << footer << ")\n";
        EXPECT_GE (footer, 0.0) << "the footer is not on screen";
        EXPECT_LT (footer, 12.0) << "the footer does not look like the 1x footer";
        EXPECT_LT (whole, 12.0) << "the page does not look like the 1x page";
    }
}

// The circle lights the keys held, the counter counts the voices in use. However the keys are
// let go, the circle goes dark within 200 ms of the plug-in taking the message (on an idle
// machine: the bound grows with the machine's load, which delays the web view's processes too).
// Keys released (note-offs, all notes off) leave their strings ringing: the counter keeps them
// until they have rung out. All sound off and the host's reset free the voices at once.
TEST_F (EditorNativeE2E, TheLightsFollowTheKeysAndTheCounterTheVoicesInUse)
{
    ASSERT_TRUE (plugin->setParameterText ("decayTime", "1.2"));
    openEditor (script (R"JS(
kv.run(async () => {
  document.getElementById("tab-tuning").click();
  await kv.until(() => document.getElementById("circle-lines").children.length === 12);
  const lines = document.getElementById("circle-lines");
  const count = document.getElementById("voiceCount");
  await kv.settled(); // the page's own start-up has drawn its last
  let last = "";
  const look = () => {
    const lit = [...lines.children].filter((l) => l.getAttribute("stroke-width") === "4").length;
    const now = lit + " " + count.textContent;
    if (now !== last) { last = now; kvTestReport("shows " + now + " " + Date.now()); }
  };
  new MutationObserver(look).observe(document.body, { attributes: true, subtree: true, childList: true, characterData: true });
  look();
});
)JS"));
    ASSERT_TRUE (waitForReport ("shows ").has_value()) << "the page never started";

    struct Case
    {
        const char* how;
        std::function<void()> end;
        const char* darkShows; // lit lines and count when the circle has gone dark
    };
    const auto releaseChord = [this]
    {
        for (const int note : { 60, 64, 67 })
            audio->sendMidi (juce::MidiMessage::noteOff (1, note));
    };
    const Case cases[] = {
        { "note-offs", releaseChord, "0 3 " },
        { "all notes off (123)", [this]
          { audio->sendMidi (juce::MidiMessage::allNotesOff (1)); },
          "0 3 " },
        { "all sound off (120)", [this]
          { audio->sendMidi (juce::MidiMessage::allSoundOff (1)); },
          "0 0 " },
        { "the host's reset", [this]
          { plugin->instance().reset(); },
          "0 0 " },
    };

    std::optional<std::string> shown;
    const auto showing = [&] (const std::function<bool (const std::string&)>& wanted, int ms)
    {
        return kvtest::pumpUntilScaled ([&]
                                        {
            while (auto s = waitForReport ("shows ", 10))
            {
                shown = s;
                if (wanted (*s))
                    return true;
            }
            return false; },
                                        ms);
    };
    const auto startsWith = [] (const char* prefix)
    { return [prefix] (const std::string& s)
      { return s.rfind (prefix, 0) == 0; }; };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.how);
        // C, E and G: degrees 0, 4 and 7 in 12-TET with the tonic on C.
        for (const int note : { 60, 64, 67 })
            audio->sendMidi (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100));
        ASSERT_TRUE (showing (startsWith ("3 3 "), 5000)) << "the chord never lit; last shown: " << shown.value_or ("(nothing)");

        const auto endedAt = juce::Time::currentTimeMillis();
        c.end();
        ASSERT_TRUE (showing (startsWith ("0 "), 5000)) << "still lit; last shown: " << shown.value_or ("(nothing)");
        EXPECT_EQ (shown->substr (0, 4), std::string (c.darkShows)) << *shown;
        const auto w = words (*shown);
        ASSERT_EQ (w.size(), 3u);
        // From the block that took the message (the reset has no block of its own: from the call).
        const auto delivered = c.how == std::string ("the host's reset") ? endedAt : std::max<std::int64_t> (endedAt, audio->lastMidiDeliveredAtMs());
        const auto latency = std::stoll (w[2]) - delivered;
        const auto bound = 200.0 * kvtest::machineSlowdown();
        std::cout << "[ measured ] " << c.how << ": dark after " << latency << " ms (bound " << bound << " ms), showing " << w[0] << " lit, " << w[1] << " voices\n";
        EXPECT_LE ((double) latency, bound) << c.how;

        // The strings that ring on are counted until they have rung out.
        const auto darkAt = std::stoll (w[2]);
        ASSERT_TRUE (startsWith ("0 0 ") (*shown) || showing (startsWith ("0 0 "), 20000)) << "the voices were never freed; last shown: " << shown.value_or ("(nothing)");
        if (std::string (c.darkShows) == "0 3 ")
            std::cout << "[ measured ] " << c.how << ": the counter reached 0 " << (std::stoll (words (*shown)[2]) - darkAt) << " ms after the lights went out\n";
    }
}

// A chord held while the circle is drawn again (Circle -> Polar -> Circle) and while the editor
// is closed and opened again: the circle shows it lit, and the counter counts it.
TEST_F (EditorNativeE2E, HeldNotesStayLitThroughAViewSwitchAndAReopenedEditor)
{
    const char* body = R"JS(
kv.run(async () => {
  document.getElementById("tab-tuning").click();
  const lines = document.getElementById("circle-lines");
  const lit = () => [...lines.children].flatMap((l, k) => l.getAttribute("stroke-width") === "4" ? [k] : []).join(",");
  const shows = () => lit() + " voices " + document.getElementById("voiceCount").textContent;
  kvTestReport("ready " + shows());
  await kv.until(() => lit() === "0,4,7", 10000).catch(() => { throw new Error("the chord never lit: " + shows()); });
  const view = (mode) => document.querySelector('.viz-mode-btn[data-mode="' + mode + '"]').click();
  view("polar");
  view("circle");
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  kvTestReport("shows " + shows());
});
)JS";
    ASSERT_TRUE (plugin->setParameterText ("decayTime", "20")); // held, the strings ring all the while
    openEditor (script (body));
    ASSERT_TRUE (waitForReport ("ready ").has_value()) << "the page never started";
    for (const int note : { 60, 64, 67 })
        audio->sendMidi (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100));
    EXPECT_EQ (waitForReport ("shows ").value_or ("(never lit)"), "0,4,7 voices 3");

    closeEditor();
    openEditor (script (body));
    EXPECT_EQ (waitForReport ("shows ").value_or ("(never lit)"), "0,4,7 voices 3");

    for (const int note : { 60, 64, 67 })
        audio->sendMidi (juce::MidiMessage::noteOff (1, note));
}

// A file or a link dragged from another program and let go over the editor: the page stays
// where it is. The drag goes to the innermost window under the pointer that takes drops, the web
// view's own, as it does on Windows and macOS, where the web view's window is the drop's target
// (under X a file manager offers it to the host's window first). The page refuses the drag; and
// with the page's refusal stepped around (a listener that stops the drag's events before they
// reach the page) the web view takes a link and would open it in place of the page: the editor
// keeps it from going there. (WebKitGTK itself never opens a dropped file from this page.)
TEST_F (EditorNativeE2E, AFileOrALinkDroppedOnTheEditorLeavesThePageWhereItIs)
{
    const auto file = work.getChildFile ("dropped notes.txt");
    ASSERT_TRUE (file.replaceWithText ("Not a page: if this shows, the editor has gone.\n"));
    // A link whose address fails at once (nothing listens on port 9): what was there before the
    // editor kept its page was JUCE's page saying the load failed.
    const std::string link = "http://127.0.0.1:9/dropped.html";

    struct Case
    {
        const char* what;
        std::string uri;
        bool pageStepsAround;
        bool taken; // the web view takes the drop
    };
    const Case cases[] = {
        { "a file, the page as it is", juce::URL (file).toString (false).toStdString(), false, false },
        { "a link, the page as it is", link, false, false },
        { "a link, the page's refusal stepped around", link, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto& editor = openEditor (script (juce::String (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  await kv.settled();
  for (const type of ["dragenter", "drop"]) window.addEventListener(type, () => kvTestReport("event " + type), true);
  if (STEP_AROUND)
    for (const type of ["dragenter", "dragover", "drop"]) window.addEventListener(type, (e) => e.stopImmediatePropagation(), true);
  document.addEventListener("pointerdown", () =>
    kvTestReport("here " + location.href + " " + (document.getElementById("tab-sound") !== null)));
  kvTestReport("ready " + location.href);
});
)JS")
                                               .replace ("STEP_AROUND", c.pageStepsAround ? "true" : "false")
                                               .toRawUTF8()));
        ASSERT_EQ (waitForReport ("ready ").value_or ("(never)"), "juce://juce.backend/");
        const auto before = settledCapture (editor);
        const auto changedFromBefore = [&]
        { return meanDifference (capture (editor), 1.0, before, { 0, 0, 700, 450 }) > 2.0; };

        const auto point = editor.screenBounds().getCentre();
        const auto target = kvtest::xdnd::innermostDropTargetAt (point.x, point.y);
        ASSERT_NE (target, 0u) << "nothing under the editor takes drops";
        kvtest::xdnd::FileDrop drag (target, point.x, point.y, c.uri);
        ASSERT_TRUE (drag.started());
        ASSERT_TRUE (kvtest::pumpUntilScaled ([&]
                                              { return drag.advance(); },
                                              10000))
            << "the drag never ended: accepted " << drag.accepted() << ", dropped " << drag.dropped();
        std::cout << "[ measured ] " << c.what << ": accepted " << drag.accepted() << ", dropped " << drag.dropped()
                  << ", address taken " << drag.dataTaken() << ", finished " << drag.finished() << "\n";
        EXPECT_EQ (waitForReport ("event ", 5000).value_or ("(none)"), "dragenter");
        EXPECT_EQ (drag.dropped(), c.taken);
        EXPECT_EQ (drag.finished(), c.taken);

        // A drop that was taken: nothing else takes the editor's place while the failing load would
        // have (it did within a second on an idle machine). A refused drag drops nothing. Either
        // way the page still hears a click.
        if (drag.dropped())
            EXPECT_FALSE (kvtest::pumpUntilScaled (changedFromBefore, 3000)) << "the editor no longer shows its page";
        editor.click ({ 100, 20 });
        EXPECT_EQ (waitForReport ("here ", 5000).value_or ("(the page has gone)"), "juce://juce.backend/ true");
        if (HasFailure())
            save (capture (editor), juce::String ("editor-after-drop-") + juce::String (c.what).replaceCharacters (" ,'", "---") + ".png");
    }
}

// Two seconds of nothing happening: the plug-in sends its page nothing (counted where every
// message from the plug-in arrives), the page asks the plug-in nothing and changes nothing.
TEST_F (EditorNativeE2E, AnIdleEditorAndItsPageLeaveEachOtherAlone)
{
    openEditor (script (R"JS(
kv.run(async () => {
  const backend = window.__JUCE__.backend;
  const counted = { toPage: 0, toPlugin: 0, changes: 0 };
  const emitByBackend = backend.emitByBackend.bind(backend);
  backend.emitByBackend = (...args) => { counted.toPage += 1; return emitByBackend(...args); };
  const emitEvent = backend.emitEvent.bind(backend);
  backend.emitEvent = (...args) => { counted.toPlugin += 1; return emitEvent(...args); };
  new MutationObserver((list) => { counted.changes += list.length; })
    .observe(document, { attributes: true, subtree: true, childList: true, characterData: true });

  // The page's own start-up has run its course.
  await kv.native("getTuningName")();
  await kv.sleep(1500);
  for (const key of Object.keys(counted)) counted[key] = 0;
  const start = Date.now();
  await kv.sleep(2000);
  kvTestReport("idle " + (Date.now() - start) + " " + counted.toPage + " " + counted.toPlugin + " " + counted.changes);
});
)JS"));
    const auto idle = waitForReport ("idle ", 30000);
    ASSERT_TRUE (idle.has_value()) << "the page never reported";
    const auto w = words (*idle);
    ASSERT_EQ (w.size(), 4u);
    EXPECT_GE (std::stoi (w[0]), 2000);
    EXPECT_EQ (w[1], "0") << "messages from the plug-in to the page in 2 s of nothing happening";
    EXPECT_EQ (w[2], "0") << "messages from the page to the plug-in";
    EXPECT_EQ (w[3], "0") << "changes to the page";
}

} // namespace

} // namespace kvelisto
