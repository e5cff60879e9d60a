// The real editor (WebKitGTK in its helper process) opened by the test host, the way a DAW
// opens it, with the plug-in processing in real time. Input is real X pointer input; what the
// page shows is read by a script in the page, reported through the editor's test hook.

#include "EditorSession.h"

#include "support/Analysis.h"
#include "X11Desktop.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kvelisto
{

namespace
{
using kvtest::EditorSession;
using kvtest::pageHelpers;
using Kind = kvhost::ParameterLog::Kind;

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

using EditorE2E = EditorSession;

TEST_F (EditorE2E, PageLoadsAndANativeCallComesBack)
{
    openEditor (script (R"JS(
kv.run(async () => {
  kvTestReport("tabs " + document.querySelectorAll("#tab-bar .tab").length);
  kvTestReport("size " + window.innerWidth + " " + window.innerHeight);
  kvTestReport("native " + await kv.native("getTuningName")());
  kvTestReport("degrees " + await kv.native("getScaleDegreeCount")());
});
)JS"));

    const auto tabs = waitForReport ("tabs ");
    ASSERT_TRUE (tabs.has_value()) << "the page never started (no report within 20 s)";
    EXPECT_EQ (*tabs, "4");
    EXPECT_EQ (waitForReport ("size ").value_or ("(none)"), "700 450");
    EXPECT_EQ (waitForReport ("native ", 5000).value_or ("(no answer)"), "12-TET Standard");
    EXPECT_EQ (waitForReport ("degrees ", 5000).value_or ("(no answer)"), "12");
}

// Text beyond ASCII (the library's "78¢ steps") must cross the bridge between the plug-in and
// the web view's helper process like any other.
TEST_F (EditorE2E, TextBeyondAsciiCrossesTheBridge)
{
    openEditor (script (R"JS(
kv.run(async () => {
  const raw = await Promise.race([kv.native("getEmbeddedTuningList")(), kv.sleep(5000).then(() => null)]);
  if (raw === null) { kvTestReport("list (no answer)"); return; }
  const entries = typeof raw === "string" ? JSON.parse(raw) : raw;
  const cents = entries.filter((e) => String(e.description).includes("\u00a2")).length;
  kvTestReport("list " + entries.length + " " + cents);
});
)JS"));
    const auto list = waitForReport ("list ");
    ASSERT_TRUE (list.has_value()) << "the page never started";
    const auto w = words (*list);
    ASSERT_TRUE (w.size() == 2u && juce::String (w[0]).containsOnly ("0123456789")) << "the library list: " << *list;
    EXPECT_GE (std::stoi (w[0]), 20);
    EXPECT_GE (std::stoi (w[1]), 1);
}

TEST_F (EditorE2E, DraggingBrightnessMovesTheHostParameterInOneGesture)
{
    const int brightness = parameterIndex ("brightness");
    ASSERT_GE (brightness, 0);
    auto& editor = openEditor (script (R"JS(
kv.run(async () => {
  const slider = document.getElementById("brightness");
  await kv.native("getTuningName")();   // the page's own start-up calls have answered by now
  kvTestReport("rect " + kv.rect(slider));
  let last = slider.value;
  for (;;) {
    await kv.sleep(20);
    if (slider.value !== last) { last = slider.value; kvTestReport("value " + last); }
  }
});
)JS"));

    const auto rectText = waitForReport ("rect ");
    ASSERT_TRUE (rectText.has_value());
    const auto rect = parseRect (*rectText);
    ASSERT_GT (rect.getWidth(), 40) << *rectText;
    kvhost::pumpMessages (300);
    log->clear();

    const int y = rect.getCentreY();
    editor.drag ({ rect.getX() + rect.getWidth() / 5, y }, { rect.getX() + rect.getWidth() * 4 / 5, y + 80 });
    // The page reports the release last: wait for it as long as the machine's load needs.
    kvtest::pumpUntilScaled ([&]
                             {
        const auto sofar = log->eventsFor (brightness);
        return ! sofar.empty() && sofar.back().kind == Kind::gestureEnd; },
                             2000);

    const auto events = log->eventsFor (brightness);
    ASSERT_FALSE (events.empty()) << "the host saw nothing from the Brightness slider";
    EXPECT_EQ (events.front().kind, Kind::gestureBegin);
    EXPECT_EQ (events.back().kind, Kind::gestureEnd);
    const auto count = [&] (Kind k)
    { return std::count_if (events.begin(), events.end(), [k] (auto& e)
                            { return e.kind == k; }); };
    EXPECT_EQ (count (Kind::gestureBegin), 1);
    EXPECT_EQ (count (Kind::gestureEnd), 1);
    EXPECT_GE (count (Kind::change), 2) << "a drag moves the value more than once";

    // The drag ended about four fifths along the track, and host and page agree on it.
    const float hostValue = plugin->instance().getParameters()[brightness]->getValue();
    EXPECT_NEAR (hostValue, 0.8f, 0.08f);
    std::optional<std::string> lastPageValue;
    while (auto v = waitForReport ("value ", 200))
        lastPageValue = v;
    ASSERT_TRUE (lastPageValue.has_value());
    EXPECT_NEAR (std::stod (*lastPageValue), hostValue, 0.002);

    // No other parameter was left touched.
    int begins = 0, ends = 0;
    for (auto& e : log->events())
    {
        begins += e.kind == Kind::gestureBegin ? 1 : 0;
        ends += e.kind == Kind::gestureEnd ? 1 : 0;
    }
    EXPECT_EQ (begins, ends);
}

TEST_F (EditorE2E, AHostParameterChangeReachesThePage)
{
    auto* parameter = plugin->findParameter ("brightness");
    ASSERT_NE (parameter, nullptr);
    openEditor (script (R"JS(
kv.run(async () => {
  const slider = document.getElementById("brightness");
  const text = document.getElementById("brightnessValue");
  let last = "";
  for (;;) {
    const now = slider.value + " " + text.textContent;
    if (now !== last) { last = now; kvTestReport("shown " + now); }
    await kv.sleep(15);
  }
});
)JS"));
    ASSERT_TRUE (waitForReport ("shown ").has_value());

    for (const float target : { 0.73f, 0.21f })
    {
        parameter->setValueNotifyingHost (target);
        std::optional<std::string> shown;
        const bool arrived = kvhost::pumpUntil ([&]
                                                {
            if (auto s = waitForReport ("shown ", 10))
            {
                shown = s;
                const auto w = words (*s);
                return ! w.empty() && std::abs (std::stod (w[0]) - target) < 0.0015;
            }
            return false; },
                                                5000);
        EXPECT_TRUE (arrived) << "the page never showed " << target << "; last shown: " << shown.value_or ("(nothing)");
        if (arrived)
            EXPECT_EQ (words (*shown)[1], juce::String (juce::roundToInt (target * 100)).toStdString() + "%");
    }
}

TEST_F (EditorE2E, ClickingC4OnThePageKeyboardSoundsC4)
{
    auto& editor = openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  kvTestReport("key " + kv.rect(document.querySelector('#keyboard-viz [data-note="60"]')));
});
)JS"));
    const auto keyText = waitForReport ("key ");
    ASSERT_TRUE (keyText.has_value());
    const auto key = parseRect (*keyText);
    ASSERT_GT (key.getWidth(), 4) << *keyText;

    kvhost::pumpMessages (300);
    audio->clearRecording();
    kvhost::pumpMessages (300);
    const auto before = audio->recording();

    audio->clearRecording();
    // Low on the key, away from its label.
    editor.click ({ key.getCentreX(), key.getBottom() - 4 }, 250);
    kvhost::pumpMessages (1200);
    const auto after = audio->recording();

    namespace an = kvtest::analysis;
    ASSERT_GT (before.size(), 4800u);
    ASSERT_GT (after.size(), 48000u) << "the audio thread fell behind";
    EXPECT_LT (an::peakAbs (before), 1.0e-4) << "output before the click";
    EXPECT_TRUE (audio->outputAllFinite());
    EXPECT_GT (an::toDecibels (an::rms (after)), -50.0) << "the click made no sound";
    // The click reaches the string when the machine gets round to it: the pitch is read from
    // the note's onset on, not from where the recording happens to start.
    const auto peak = an::peakAbs (after);
    std::size_t onset = 0;
    while (onset < after.size() && std::abs (after[onset]) < 0.1f * peak)
        ++onset;
    const double f = an::fundamental (after, 48000.0, 100.0, 1000.0, onset + 480);
    EXPECT_NEAR (an::centsBetween (f, an::midiToHz (60.0)), 0.0, 20.0) << "pitch " << f << " Hz, onset at sample " << onset;
}

TEST_F (EditorE2E, AHostMidiNoteLightsItsDegreeInTheCircleWithin100ms)
{
    openEditor (script (R"JS(
kv.run(async () => {
  document.getElementById("tab-tuning").click();
  const circle = document.querySelector('.viz-mode-btn[data-mode="circle"]');
  if (circle) circle.click();
  await kv.until(() => document.getElementById("circle-lines").children.length === 12);
  const lines = document.getElementById("circle-lines");
  const lit = new Set();
  new MutationObserver(() => {
    const t = Date.now();
    [...lines.children].forEach((line, k) => {
      const on = line.getAttribute("stroke-width") === "4";
      if (on && !lit.has(k)) { lit.add(k); kvTestReport("lit " + k + " " + t); }
      if (!on && lit.has(k)) { lit.delete(k); kvTestReport("unlit " + k + " " + t); }
    });
  }).observe(lines, { attributes: true, subtree: true, childList: true });
  kvTestReport("armed");
});
)JS"));
    ASSERT_TRUE (waitForReport ("armed").has_value());
    kvhost::pumpMessages (300);

    // E4, G4 and B4 in 12-TET with the tonic on C: degrees 4, 7 and 11.
    for (const auto [note, degree] : { std::pair { 64, 4 }, std::pair { 67, 7 }, std::pair { 71, 11 } })
    {
        audio->sendMidi (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100));
        const auto lit = waitForReport ("lit ", 3000);
        ASSERT_TRUE (lit.has_value()) << "note " << note << " never lit the circle";
        const auto w = words (*lit);
        ASSERT_EQ (w.size(), 2u);
        EXPECT_EQ (std::stoi (w[0]), degree);
        const auto delivered = audio->lastMidiDeliveredAtMs();
        ASSERT_GT (delivered, 0);
        const auto latency = std::stoll (w[1]) - delivered;
        // 100 ms on a machine with a core to spare for each process: the editor's 50 ms tick,
        // then the web view's helper and its page. Those are three processes waiting for the
        // scheduler, so a machine loaded beyond its cores stretches the bound in proportion,
        // as it stretches every wait of these tests.
        const auto slowdown = kvtest::machineSlowdown();
        EXPECT_LE ((double) latency, 100.0 * slowdown) << "note " << note << " (machine slowdown " << slowdown << ")";
        EXPECT_GE (latency, -5) << "lit before it was played?";

        audio->sendMidi (juce::MidiMessage::noteOff (1, note));
        EXPECT_TRUE (waitForReport ("unlit ", 5000).has_value()) << "note " << note << " stayed lit";
    }
}

// The plug-in puts the custom degrees back on when the scale size changes; the page shows them
// all on and says why, and sends nothing of its own.
TEST_F (EditorE2E, ANewScaleSizePutsTheChosenDegreesBackOnAndThePageSaysSo)
{
    openEditor (script (R"JS(
kv.run(async () => {
  await kv.until(() => document.querySelectorAll("#degreeButtonContainer .degree-btn").length === 12, 8000);
  await kv.native("setGlissCustomDegrees")(0b101010101010, 0);
  kvTestReport("chosen");
  document.getElementById("tab-tuning").click();
  document.getElementById("library-header").click();
  const item = await kv.until(() => [...document.querySelectorAll("#library-list .library-item")]
      .find((e) => e.querySelector(".library-name").textContent === "19-EDO"), 8000);
  item.click();
  await kv.until(() => document.querySelectorAll("#degreeButtonContainer .degree-btn.active").length === 19, 5000)
    .catch(() => {});
  kvTestReport("on " + document.querySelectorAll("#degreeButtonContainer .degree-btn.active").length + " | "
    + (document.getElementById("degreeNote")?.textContent ?? ""));
});
)JS"));
    ASSERT_TRUE (waitForReport ("chosen").has_value()) << "the page never built its degree buttons";
    EXPECT_EQ (waitForReport ("on ").value_or ("(none)"), "19 | The scale now has 19 degrees: every degree is on again");

    auto xml = kvtest::pluginXml (plugin->saveState());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("glissCustomDegrees"), "-1");
}

TEST_F (EditorE2E, Loading19EdoFromTheLibraryShows19RowsAnd19DegreeButtons)
{
    openEditor (script (R"JS(
kv.run(async () => {
  document.getElementById("tab-tuning").click();
  // The library's list is fetched the first time its section opens.
  document.getElementById("library-header").click();
  const item = await kv.until(() => [...document.querySelectorAll("#library-list .library-item")]
      .find((e) => e.querySelector(".library-name").textContent === "19-EDO"), 8000);
  item.click();
  await kv.until(() => document.querySelectorAll("#interval-list .interval-row").length === 19
                    && document.querySelectorAll("#degreeButtonContainer .degree-btn").length === 19, 5000)
    .catch(() => {});
  kvTestReport("shown " + document.querySelectorAll("#interval-list .interval-row").length + " "
    + document.querySelectorAll("#degreeButtonContainer .degree-btn").length);
});
)JS"));
    const auto shown = waitForReport ("shown ");
    ASSERT_TRUE (shown.has_value()) << "the library never offered 19-EDO";
    EXPECT_EQ (*shown, "19 19");

    // The plug-in itself holds the 19 steps: its saved tuning says so.
    auto xml = kvtest::pluginXml (plugin->saveState());
    ASSERT_NE (xml, nullptr);
    auto* custom = xml->getChildByName ("CustomState");
    ASSERT_NE (custom, nullptr);
    // The interval list starts at 0 and ends with the period: 19 steps are 20 entries.
    const auto tuning = juce::JSON::parse (custom->getStringAttribute ("data"));
    ASSERT_EQ (tuning["intervals"].size(), 20);
    EXPECT_NEAR ((double) tuning["intervals"][1], 1200.0 / 19.0, 1e-6);
    EXPECT_NEAR ((double) tuning["intervals"][19], 1200.0, 1e-6);
}

TEST_F (EditorE2E, TooltipsSwitchedOnStayOnAfterTheEditorIsReopened)
{
    openEditor (script (R"JS(
kv.run(async () => {
  const toggle = document.getElementById("tooltip-toggle");
  await kv.native("getTooltipsEnabled")();
  kvTestReport("before " + toggle.classList.contains("active"));
  toggle.click();
  await kv.sleep(200);
  kvTestReport("after " + toggle.classList.contains("active") + " " + await kv.native("getTooltipsEnabled")());
});
)JS"));
    EXPECT_EQ (waitForReport ("before ").value_or ("(none)"), "false");
    EXPECT_EQ (waitForReport ("after ").value_or ("(none)"), "true true");
    closeEditor();
    kvhost::pumpMessages (300);

    openEditor (script (R"JS(
kv.run(async () => {
  const toggle = document.getElementById("tooltip-toggle");
  const on = await kv.until(() => toggle.classList.contains("active"), 3000).catch(() => false);
  kvTestReport("reopened " + on);
});
)JS"));
    EXPECT_EQ (waitForReport ("reopened ").value_or ("(none)"), "true");
}

/** Everything written to the process's standard error while it lives (the plug-in's own JUCE
    prints its assertions there in a Debug build); echoed back when it ends. */
class StderrCapture
{
public:
    StderrCapture()
    {
        std::cerr.flush();
        std::fflush (stderr);
        file = juce::File::createTempFile ("kv-stderr");
        saved = ::dup (2);
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (saved >= 0 && fd >= 0)
            ::dup2 (fd, 2);
        if (fd >= 0)
            ::close (fd);
    }

    ~StderrCapture()
    {
        text();
        file.deleteFile();
    }

    juce::String text()
    {
        if (saved >= 0)
        {
            std::cerr.flush();
            std::fflush (stderr);
            ::dup2 (saved, 2);
            ::close (saved);
            saved = -1;
            captured = file.loadFileAsString();
            std::cerr << captured;
        }
        return captured;
    }

private:
    juce::File file;
    juce::String captured;
    int saved = -1;
};

// Ten seconds of an open editor with nothing happening: the timer keeps looking for news all
// that time. scripts/test.sh also runs this against a Debug build of the bundle, where
// the plug-in's JUCE reports every failed assertion on standard error.
TEST_F (EditorE2E, TenSecondsIdleLeaveThePageAnsweringWithoutAssertions)
{
    StderrCapture errors;
    openEditor (script (R"JS(
kv.run(async () => {
  kvTestReport("started " + await kv.native("getTuningName")());
  await kv.sleep(10000);
  kvTestReport("after " + await kv.native("getScaleDegreeCount")() + " "
    + document.getElementById("voiceCount").textContent);
});
)JS"));
    ASSERT_TRUE (waitForReport ("started ").has_value()) << "the page never started";
    EXPECT_EQ (waitForReport ("after ", 15000).value_or ("(no answer)"), "12 0");
    closeEditor();
    kvhost::pumpMessages (300);
    EXPECT_TRUE (audio->outputAllFinite());
    EXPECT_FALSE (errors.text().contains ("JUCE Assertion failure")) << errors.text();
}

// A file dialog still open when the host closes the editor: it goes with the editor, the page's
// call is never answered, and the plug-in opens a working editor again.
TEST_F (EditorE2E, ClosingTheEditorWithAFileDialogOpenClosesTheDialogUnanswered)
{
    constexpr const char* dialogTitle = "Load Scala File";
    openEditor (script (R"JS(
kv.run(async () => {
  kvTestReport("asking");
  const answer = await kv.native("loadScalaFile")();
  kvTestReport("answered " + answer);
});
)JS"));
    ASSERT_TRUE (waitForReport ("asking").has_value()) << "the page never started";
    ASSERT_TRUE (kvhost::pumpUntil ([&]
                                    { return kvhost::x11::windowWithTitleShown (dialogTitle); },
                                    10000))
        << "no \"" << dialogTitle << "\" dialog appeared";

    closeEditor();
    kvhost::pumpUntil ([&]
                       { return ! kvhost::x11::windowWithTitleShown (dialogTitle); },
                       3000);
    EXPECT_FALSE (kvhost::x11::windowWithTitleShown (dialogTitle)) << "the dialog outlived the editor";
    kvhost::pumpMessages (300);
    for (const auto& line : reportLines())
        EXPECT_EQ (line.rfind ("answered", 0), std::string::npos) << "a completion ran after the editor closed: " << line;

    openEditor (script (R"JS(kv.run(async () => { kvTestReport("again " + await kv.native("getTuningName")()); });)JS"));
    EXPECT_EQ (waitForReport ("again ").value_or ("(no answer)"), "12-TET Standard");
    EXPECT_TRUE (audio->outputAllFinite());
}

/** Ends the whole test run, loudly, if `what` is not over by the deadline (stretched by the
    machine's load as it was when the watch began): for a call that would otherwise hang the run. */
class HangWatch
{
public:
    HangWatch (std::string whatIn, int quietMs)
        : what (std::move (whatIn)),
          deadline (std::chrono::steady_clock::now() + std::chrono::milliseconds ((int) (quietMs * kvtest::machineSlowdown())))
    {
        watcher = std::thread ([this]
                               {
            std::unique_lock<std::mutex> lock (mutex);
            if (! done.wait_until (lock, deadline, [this] { return over; }))
            {
                std::cout << "FAILED: " << what << " did not end (hung)" << std::endl;
                std::_Exit (1);
            } });
    }

    ~HangWatch()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            over = true;
        }
        done.notify_all();
        watcher.join();
    }

private:
    std::string what;
    std::chrono::steady_clock::time_point deadline;
    std::mutex mutex;
    std::condition_variable done;
    bool over = false;
    std::thread watcher;
};

// The web view's helper process can die under the host (a crash, or the system ending it). Its
// page is then gone, but nothing else: the host neither dies of SIGPIPE when it next talks to
// the page (the host here keeps the default handling of SIGPIPE, as many DAWs do) nor hangs
// when it closes the editor, and the next editor works.
TEST_F (EditorE2E, AWebViewHelperThatDiesTakesOnlyItsPageWithIt)
{
    const char* loaded = R"JS(kv.run(async () => { kvTestReport("loaded " + await kv.native("getTuningName")()); });)JS";
    openEditor (script (loaded));
    ASSERT_EQ (waitForReport ("loaded ").value_or ("(no answer)"), "12-TET Standard");
    const auto helpers = kvtest::runningWebViewHelpers();
    ASSERT_EQ (helpers.size(), 1u);
    const int helper = *helpers.begin();

    // The helper and the processes WebKit started for it (they share its pipes to the host, so
    // the host sees the helper gone only once they have gone too): all started by this test.
    std::vector<int> tree { helper };
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto child : kvhost::childProcesses (tree[i]))
            tree.push_back (child);

    const auto previousSigpipe = std::signal (SIGPIPE, SIG_DFL);
    const juce::ScopeGuard restoreSigpipe { [previousSigpipe]
                                            { std::signal (SIGPIPE, previousSigpipe); } };
    for (auto pid : tree)
        ::kill (pid, SIGKILL);
    const auto ended = [helper]
    {
        const auto info = kvtest::childProcessInfo (helper);
        return ! info.has_value() || info->hasEnded();
    };
    EXPECT_TRUE (kvtest::pumpUntilScaled (ended, 5000)) << "the helper did not end";

    // The editor talks to its page on every parameter change, and its timer when a note starts.
    plugin->findParameter ("brightness")->setValueNotifyingHost (0.31f);
    audio->sendMidi (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90));
    kvhost::pumpMessages (500);
    {
        HangWatch watch ("closing an editor whose web-view helper had died", 20000);
        closeEditor();
    }
    EXPECT_FALSE (kvtest::childProcessInfo (helper).has_value()) << "the dead helper was not reaped";

    openEditor (script (loaded));
    EXPECT_EQ (waitForReport ("loaded ").value_or ("(no answer)"), "12-TET Standard");
    EXPECT_TRUE (audio->outputAllFinite());
}

TEST_F (EditorE2E, FiftyOpenCloseCyclesWithTheProcessorRunning)
{
    const auto blocksBefore = audio->blocksProcessed();
    const auto childrenBefore = kvhost::childProcesses();
    const char* loaded = R"JS(kv.run(async () => { kvTestReport("loaded " + await kv.native("getTuningName")()); });)JS";
    std::set<int> helpersStarted;

    for (int cycle = 0; cycle < 50; ++cycle)
    {
        // Close at once, mid-load, and after the page has answered, in turn.
        const int mode = cycle % 3;
        openEditor (mode == 2 ? script (loaded) : juce::String());
        const auto noteHelpers = [&]
        {
            const auto helpers = kvtest::runningWebViewHelpers();
            helpersStarted.insert (helpers.begin(), helpers.end());
            return helpers;
        };
        const auto helpersOfThisEditor = noteHelpers();
        if (mode == 1)
            kvhost::pumpMessages (150 + 20 * (cycle % 7));
        if (mode == 2)
        {
            // No answer can come once this editor's web-view helper has ended.
            const auto helperEnded = [&]
            {
                return ! helpersOfThisEditor.empty()
                    && std::none_of (helpersOfThisEditor.begin(), helpersOfThisEditor.end(), [] (int pid)
                                     {
                           const auto info = kvtest::childProcessInfo (pid);
                           return info && ! info->hasEnded(); });
            };
            const auto waitStart = juce::Time::getMillisecondCounterHiRes();
            const auto answered = waitForReport ("loaded ", 60000, helperEnded).has_value();
            // (An ended helper has no command line any more: show every child, and how it ended.)
            if (! answered)
                for (auto pid : kvhost::childProcesses())
                    if (auto info = kvtest::childProcessInfo (pid))
                        std::cout << "  child process" << (helpersOfThisEditor.count (pid) != 0 ? " (this editor's web-view helper)" : "")
                                  << ": " << info->describe() << "\n";
            ASSERT_TRUE (answered)
                << "cycle " << cycle << ": no answer after " << (juce::Time::getMillisecondCounterHiRes() - waitStart) / 1000.0
                << " s (machine slowdown " << kvtest::machineSlowdown() << ")";
            // A page that answers runs in a web-view helper of this process.
            EXPECT_FALSE (noteHelpers().empty()) << "cycle " << cycle << ": no web-view helper running";
        }
        noteHelpers();
        closeEditor();
        kvhost::pumpMessages (20);
    }

    // Every web-view helper these editors started has gone (ended and reaped), and nothing else
    // the cycles started still runs (a helper started and closed between two looks included):
    // waited for by process id, as long as the machine's load needs. (Ended, unreaped children
    // are allowed: JUCE's display code asks gsettings for the desktop's scale and theme, waits
    // 200 ms for the answer and never reaps a slower one.)
    const auto helpersLeft = [&]
    {
        std::vector<kvtest::ChildProcessInfo> left;
        for (auto pid : helpersStarted)
            if (auto info = kvtest::childProcessInfo (pid); info && info->isWebViewHelper())
                left.push_back (*info);
        return left;
    };
    const auto othersRunning = [&]
    {
        std::vector<kvtest::ChildProcessInfo> running;
        for (auto pid : kvhost::childProcesses())
            if (std::find (childrenBefore.begin(), childrenBefore.end(), pid) == childrenBefore.end())
                if (auto info = kvtest::childProcessInfo (pid); info && ! info->hasEnded() && helpersStarted.count (pid) == 0)
                    running.push_back (*info);
        return running;
    };
    kvtest::pumpUntilScaled ([&]
                             { return helpersLeft().empty() && othersRunning().empty(); },
                             10000);
    for (auto& info : helpersLeft())
        ADD_FAILURE() << "web-view helper left: " << info.describe();
    for (auto& info : othersRunning())
        ADD_FAILURE() << "child process still running: " << info.describe();
    EXPECT_GE (helpersStarted.size(), 1u);

    // The audio never stopped.
    EXPECT_GT (audio->blocksProcessed(), blocksBefore + 100);
    EXPECT_TRUE (audio->outputAllFinite());
}

// A DAW session opens and closes the editor hundreds of times while the audio runs, and a host
// has about a thousand descriptors: every opening gives back all it took. The first opening
// also starts what stays for the session (the display connection, the web view's libraries), so
// the count after it is the reference. $KVELISTO_EDITOR_CYCLES sets the number of openings.
TEST_F (EditorE2E, EditorOpeningsLeaveNoDescriptorBehind)
{
    const auto requested = juce::SystemStats::getEnvironmentVariable ("KVELISTO_EDITOR_CYCLES", {}).getIntValue();
    const int cycles = requested > 1 ? requested : 100;
    const auto blocksBefore = audio->blocksProcessed();
    const char* loaded = R"JS(kv.run(async () => { kvTestReport("loaded " + await kv.native("getTuningName")()); });)JS";

    // Every fourth opening waits for the page's answer (its helper has then done all it does),
    // the others close at once or while the page loads.
    const auto openAndClose = [&] (int cycle)
    {
        const bool waitForPage = cycle % 4 == 0;
        openEditor (waitForPage ? script (loaded) : juce::String());
        bool ok = true;
        if (waitForPage)
            ok = waitForReport ("loaded ", 60000).value_or ("(no answer)") == "12-TET Standard";
        else if (cycle % 4 == 2)
            kvhost::pumpMessages (100);
        closeEditor();
        kvhost::pumpMessages (20);
        return ok;
    };

    const auto before = kvtest::openDescriptors();
    ASSERT_TRUE (openAndClose (0)) << "the first editor's page never answered";
    const auto afterFirst = kvtest::openDescriptors();
    int unanswered = 0;
    for (int cycle = 1; cycle < cycles; ++cycle)
        unanswered += openAndClose (cycle) ? 0 : 1;
    EXPECT_EQ (unanswered, 0) << "pages that never answered";

    // Closing gives them back at once; a slow machine gets time all the same.
    auto afterAll = kvtest::openDescriptors();
    kvtest::pumpUntilScaled ([&]
                             {
        afterAll = kvtest::openDescriptors();
        return afterAll.size() <= afterFirst.size() + 2; },
                             5000);
    std::cout << "open descriptors: " << before.size() << " before the first editor, " << afterFirst.size()
              << " after it, " << afterAll.size() << " after " << cycles << " openings" << std::endl;

    std::map<std::string, int> newKinds;
    for (auto& [fd, target] : afterAll)
        if (afterFirst.count (fd) == 0 || afterFirst.at (fd) != target)
            ++newKinds[target.substr (0, target.find (':'))];
    std::string kinds;
    for (auto& [kind, count] : newKinds)
        kinds += " " + std::to_string (count) + " x " + kind;
    EXPECT_LE (afterAll.size(), afterFirst.size() + 2) << "new since the first opening:" << kinds;
    EXPECT_GE (afterAll.size() + 2, afterFirst.size());

    EXPECT_GT (audio->blocksProcessed(), blocksBefore + 100);
    EXPECT_TRUE (audio->outputAllFinite());
}

TEST_F (EditorE2E, ScreenshotsOfTheFourTabs)
{
    auto& editor = openEditor (script (R"JS(
kv.run(async () => {
  await kv.native("getTuningName")();
  for (const tab of document.querySelectorAll("#tab-bar .tab")) {
    kvTestReport("tab-rect " + tab.dataset.tab + " " + kv.rect(tab));
    const content = document.getElementById(tab.dataset.tab + "-tab");
    new MutationObserver(() => { if (content.classList.contains("active")) kvTestReport("shown " + tab.dataset.tab); })
      .observe(content, { attributes: true, attributeFilter: ["class"] });
  }
});
)JS"));

    std::vector<std::pair<std::string, juce::Rectangle<int>>> tabs;
    for (int i = 0; i < 4; ++i)
    {
        const auto r = waitForReport ("tab-rect ");
        ASSERT_TRUE (r.has_value());
        const auto w = words (*r);
        ASSERT_EQ (w.size(), 5u);
        tabs.emplace_back (w[0], parseRect (r->substr (w[0].size() + 1)));
    }

    const auto dir = artifactsDir();
    ASSERT_TRUE (dir.createDirectory());
    kvhost::pumpMessages (1000); // the pictures and fonts settle

    for (auto& [name, rect] : tabs)
    {
        if (name != "sound") // shown at start
        {
            editor.click (rect.getCentre());
            ASSERT_EQ (waitForReport ("shown ", 5000).value_or ("(none)"), name);
        }
        kvhost::pumpMessages (700);
        const auto image = editor.capture();
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), 700);
        EXPECT_EQ (image.getHeight(), 450);

        // Something is drawn: many colours, not a blank or single-colour window.
        std::set<juce::uint32> colours;
        for (int y = 0; y < image.getHeight(); y += 7)
            for (int x = 0; x < image.getWidth(); x += 7)
                colours.insert (image.getPixelAt (x, y).getARGB());
        EXPECT_GT (colours.size(), 50u) << name;

        const auto file = dir.getChildFile ("editor-" + juce::String (name) + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
        std::cout << "wrote " << file.getFullPathName() << "\n";
    }
}

// The page's lists are what the plug-in's relays send, and a double-click restores the default
// the editor handed over: both reach the real page through the web view.
TEST_F (EditorE2E, ListsComeFromTheRelaysAndDoubleClickRestoresThePluginsDefault)
{
    auto* timbre = plugin->findParameter ("timbre");
    auto* reverbSize = plugin->findParameter ("reverbSize");
    ASSERT_NE (timbre, nullptr);
    ASSERT_NE (reverbSize, nullptr);
    timbre->setValueNotifyingHost (0.2f);
    reverbSize->setValueNotifyingHost (0.9f);

    openEditor (script (R"JS(
kv.run(async () => {
  await kv.until(() => document.getElementById("timbreValue").textContent === "20%", 5000).catch(() => {});
  document.getElementById("timbre").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  document.getElementById("reverbSizeKnob").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  await kv.until(() => document.getElementById("timbreValue").textContent === "70%"
                    && document.getElementById("reverbSizeValue").textContent === "50%", 5000).catch(() => {});
  kvTestReport("reset " + document.getElementById("timbreValue").textContent + " "
    + document.getElementById("reverbSizeValue").textContent);
  const lists = () => [...document.querySelectorAll("select")].filter((s) => s.closest(".section, .fx-section"));
  await kv.until(() => lists().length === 16 && lists().every((s) => s.options.length > 1), 8000).catch(() => {});
  kvTestReport("lists " + lists().length);
  for (const s of lists())
    kvTestReport("list " + s.id + "=" + [...s.options].map((o) => o.value + ":" + o.textContent).join("|"));
});
)JS"));

    EXPECT_EQ (waitForReport ("reset ").value_or ("(none)"), "70% 50%");
    EXPECT_NEAR (timbre->getValue(), 0.7f, 1e-6f);
    EXPECT_NEAR (reverbSize->getValue(), 0.5f, 1e-6f);

    const auto count = waitForReport ("lists ");
    ASSERT_TRUE (count.has_value()) << "the page never reported its lists";
    EXPECT_EQ (*count, "16");

    std::map<std::string, std::string> shown;
    while (auto list = waitForReport ("list ", 200))
    {
        const auto at = list->find ('=');
        shown[list->substr (0, at)] = list->substr (at + 1);
    }
    for (const char* id : { "stringMaterial", "woodType", "technique", "freeKeyswitchNote", "scaleKeyswitchNote",
                            "freeTempoSync", "freeShape", "freeInterval", "freeDirection", "glissandoScale",
                            "glissandoTonic", "scaleTempoSync", "glissandoShape", "glissandoInterval",
                            "glissandoDirection", "delayMode" })
    {
        SCOPED_TRACE (id);
        auto* parameter = plugin->findParameter (id);
        ASSERT_NE (parameter, nullptr);
        // The host's own reading of the choices, step by step; the page writes "Pres de la table"
        // unaccented.
        const auto steps = parameter->getNumSteps();
        ASSERT_GT (steps, 1);
        juce::StringArray expected;
        for (int i = 0; i < steps; ++i)
            expected.add (juce::String (i) + ":"
                          + parameter->getText ((float) i / (float) (steps - 1), 100).replace (juce::CharPointer_UTF8 ("\xc3\xa8"), "e"));
        const auto element = std::string (id) == "delayMode" ? std::string ("delayModeSelect") : std::string (id);
        EXPECT_EQ (shown[element], expected.joinIntoString ("|").toStdString());
    }
}

} // namespace

} // namespace kvelisto
