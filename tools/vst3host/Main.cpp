// kvelisto_vst3host: loads the K-Velisto VST3 bundle the way a DAW does and drives it from the
// command line. Run without arguments for the list of commands.

#include "BlockTimes.h"
#include "EditorCycles.h"
#include "HostLib.h"
#include "Soak.h"
#include "IdleCpu.h"
#include "StateFuzzer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>

namespace
{

// Printed by main after help, when there are no arguments or a bad one, and after an unknown
// command. It is a raw string literal, so the text and its line breaks print exactly as written,
// and "#" or "|" inside it need no escaping.
const char* const usage = R"(kvelisto_vst3host <command> [options] [<bundle>.vst3] [<out>.wav] [<script>.txt]

Commands:
  info                 identity, buses and parameters (the plug-in's own; --all adds the wrapper's)
  render               play a MIDI script and write a WAV file
  demo                 render a short musical phrase into a WAV file
  state-roundtrip      save the state of one instance, restore it into a fresh one, compare
  fuzz-state           restore damaged states in child processes; exit 1 on any failure
  editor               open the plug-in's editor in a window for a while (needs a display)
  editor-cycles        open, focus and close the editor again and again while it plays; an X error
                       of the plug-in ends the host, as in hosts that keep Xlib's default handler
  block-times          time single blocks of a heavy sequence against their deadline (median over runs)
  soak                 a long session with every parameter automated: each block's time against its deadline
  idle-cpu             CPU of this host and the web view while the editor is open and idle, per tab
                       (needs a display with a window manager)

Options:
  --bundle <path>      the .vst3 bundle (default: $KVELISTO_VST3 or the built one)
  --rate <hz>          sample rate (default 48000)
  --block <n>          maximum block size (default 512)
  --plan <kind>        block sizes: fixed | varying | oversize (default fixed)
  --seed <n>           seed for varying blocks and the fuzzer (default 1)
  --channels <1|2>     output channels (default 2)
  --script <file|->    the MIDI script (render); see the script format below
  --seconds <s>        length when the script has no "end" (render), how long (editor), or per tab
                       (idle-cpu, default 20)
  --cycles <n>         editor-cycles: how many openings (default 6)
  --out <file.wav>     output file (render, demo)
  --bits <16|24|32>    WAV sample size (default 24; 32 is float)
  --state-in <file>    restore this host state before rendering
  --state-out <file>   save the host state after rendering
  --all                info: list every parameter
  --trials <n>         fuzz-state: number of trials (default 1000)
  --jobs <n>           fuzz-state: child processes at a time (default 4)
  --per-child <n>      fuzz-state: trials per child process (default 1)
  --timeout <s>        fuzz-state: seconds without progress that count as a hang (default 30)
  --dump <dir>         fuzz-state: write failing states here
  --only <n>           fuzz-state: run trial n in this process
  --runs <n>           block-times: fresh instances to take the median over (default 7; block 128);
                       soak: fresh instances, the worst one counts (default 3)
  --seconds <s>        soak: audio per run (default 120; at --rate 96000, --block 32 unless given)
  --ramp-ms <ms>       soak: an automation ramp sends a value this often (default 0: every block)
  --slowest <n>        soak: how many of the slowest blocks to list per run (default 8)
  --mark <b1,b2,...>   render, soak: process these blocks (numbered from 0) through markedBlock,
                       for a profiler (valgrind --tool=callgrind --collect-atstart=no
                       --toggle-collect='*markedBlock*')
  --settle <s>         idle-cpu: wait after the page drew and after each tab switch (default 5)
  --audio              idle-cpu: run the plug-in's audio meanwhile

Script format, one event per line ("#" starts a comment; time in seconds or "<n>smp"):
  0.0 on 60 100 [ch=1]      0.5 off 60       0.5 bend -8192..8191     0.5 cc 64 127
  0.0 param decayTime 0.4   0.0 param stringMaterial =Nylon          (value as text)
  0.0 tempo 120 | none      0.0 playhead on | off                    4.0 end
)";

// The parsed command line: the first word is the command; every other option is keyed by its name
// without "--". Bare paths get the keys "bundle", "out" or "script", so code reads both forms the
// same way.
struct Args
{
    juce::String command;
    std::map<juce::String, juce::String> options;
    // Presence only. The flags --all and --audio are stored with the value "1", so this is how
    // they are tested.
    bool has (const juce::String& k) const { return options.count (k) > 0; }
    juce::String get (const juce::String& k, const juce::String& d = {}) const
    {
        auto it = options.find (k);
        return it == options.end() ? d : it->second;
    }
    // Parses only when the option is present, otherwise gives d. Callers often cast the result to
    // int, so "--block 256.7" becomes 256.
    double num (const juce::String& k, double d) const { return has (k) ? get (k).getDoubleValue() : d; }
};

// Returns false with no command word, and main then prints usage. argv[1] is always taken as the
// command, even when it starts with "--"; main treats "--help" itself.
bool parseArgs (int argc, char** argv, Args& a)
{
    if (argc < 2)
        return false;
    a.command = argv[1];
    for (int i = 2; i < argc; ++i)
    {
        juce::String k (argv[i]);
        if (! k.startsWith ("--"))
        {
            // Bare paths are recognised by their extension: "<bundle>.vst3", "<out>.wav",
            // "<script>.txt"; so "demo K-Velisto.vst3 out.wav" works too.
            const auto ext = juce::File::createFileWithoutCheckingPath (k).getFileExtension().toLowerCase();
            // The extension is lowercased first, so "OUT.WAV" maps to "out" like "out.wav". A name
            // with another extension, or none, gets no key.
            const char* key = ext == ".vst3" ? "bundle" : ext == ".wav" ? "out"
                : ext == ".txt"                                         ? "script"
                                                                        : nullptr;
            // An unknown bare word is rejected. So is a second bare path of a kind already stored:
            // "a.wav b.wav" fails. A "--out" given after a bare .wav still overwrites it, because
            // the "--" branch below assigns without this check.
            if (key == nullptr || a.options.count (key) > 0)
            {
                std::cerr << "unexpected argument: " << k << "\n";
                return false;
            }
            a.options[key] = k;
            continue;
        }
        k = k.substring (2);
        // Only these two options are flags. Every other option takes the next word as its value,
        // even one starting with "--": "--seconds --audio" stores "--audio" as the value of
        // seconds.
        if (k == "all" || k == "audio")
        {
            a.options[k] = "1";
            continue;
        }
        // A value option that is the last word has nothing to take, which is an error rather than
        // an empty value.
        if (i + 1 >= argc)
        {
            std::cerr << "--" << k << " needs a value\n";
            return false;
        }
        // The pre-increment consumes the value, so the loop resumes at the word after it.
        a.options[k] = argv[++i];
    }
    return true;
}

// A relative --bundle is resolved against the current directory; getChildFile returns an absolute
// path unchanged. Without --bundle, defaultBundle decides.
juce::File bundleFrom (const Args& a)
{
    return a.has ("bundle") ? juce::File::getCurrentWorkingDirectory().getChildFile (a.get ("bundle"))
                            : kvhost::defaultBundle();
}

// The same resolution as for the bundle, for scripts, WAV output, state files and the fuzzer's
// dump directory.
juce::File fileFrom (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// Rate and block size are read once and given to both load and prepare, so the two always agree.
// Returns null after printing the reason, and every caller turns null into exit code 2.
std::unique_ptr<kvhost::HostedPlugin> loadAndPrepare (const Args& a)
{
    juce::String error;
    const auto rate = a.num ("rate", 48000.0);
    const int block = (int) a.num ("block", 512);
    auto host = kvhost::HostedPlugin::load (bundleFrom (a), error, rate, block);
    if (host == nullptr)
    {
        std::cerr << "error: " << error << "\n";
        return nullptr;
    }
    if (! host->prepare (rate, block, (int) a.num ("channels", 2)))
    {
        std::cerr << "error: the plug-in refused the bus layout\n";
        return nullptr;
    }
    return host;
}

// The -200 dB floor prints a silent channel as -200 dBFS instead of minus infinity. A negative
// firstNonFinite means every sample of that channel is finite.
void printRenderStats (const kvhost::RenderResult& r)
{
    std::cout << "rendered " << r.audio.getNumSamples() << " samples x " << r.audio.getNumChannels()
              << " channels at " << r.sampleRate << " Hz in " << r.blocks << " blocks (longest " << r.longestBlock << ")\n";
    for (size_t ch = 0; ch < r.channels.size(); ++ch)
    {
        const auto& c = r.channels[ch];
        std::cout << "channel " << ch << ": peak " << c.peak << " (" << juce::Decibels::gainToDecibels (c.peak, -200.0)
                  << " dBFS), rms " << c.rms << ", " << (c.firstNonFinite < 0 ? juce::String ("all finite") : "NON-FINITE from sample " + juce::String (c.firstNonFinite))
                  << "\n";
    }
}

// "--mark 3, 10,,12" gives {3, 10, 12}: tokens are trimmed and empty ones skipped. Without --mark,
// get returns an empty string and the list is empty.
std::vector<std::int64_t> blockNumbersFrom (const Args& a)
{
    std::vector<std::int64_t> blocks;
    for (const auto& token : juce::StringArray::fromTokens (a.get ("mark"), ",", {}))
        if (token.trim().isNotEmpty())
            blocks.push_back (token.trim().getLargeIntValue());
    return blocks;
}

// Any plan name other than "varying" or "oversize", including a misspelt one, falls back to
// fixed-size blocks. The seed is used only for varying blocks.
kvhost::BlockPlan planFrom (const Args& a)
{
    const int block = (int) a.num ("block", 512);
    const auto kind = a.get ("plan", "fixed");
    if (kind == "varying")
        return kvhost::BlockPlan::varyingUpTo (block, (std::uint32_t) a.num ("seed", 1));
    if (kind == "oversize")
        return kvhost::BlockPlan::withOversizeBlock (block);
    return kvhost::BlockPlan::fixedSize (block);
}

int commandInfo (const Args& a)
{
    auto host = loadAndPrepare (a);
    if (host == nullptr)
        return 2;
    const auto id = host->identity (true);
    std::cout << "name:        " << id.name << "\n"
              << "vendor:      " << id.vendor << "\n"
              << "version:     " << id.version << "\n"
              << "category:    " << id.category << "\n"
              << "instrument:  " << (id.isInstrument ? "yes" : "no") << "\n"
              << "midi in/out: " << (id.acceptsMidi ? "yes" : "no") << " / " << (id.producesMidi ? "yes" : "no") << "\n"
              << "tail:        " << id.tailSeconds << " s\n"
              << "latency:     " << id.latencySamples << " samples\n"
              << "programs:    " << id.numPrograms << "\n"
              << "editor:      " << (id.hasEditor ? "yes" : "no") << "\n";
    for (auto& b : id.inputs)
        std::cout << "input bus:   \"" << b.name << "\" " << b.channels << " ch" << (b.enabledByDefault ? "" : " (off)") << "\n";
    for (auto& b : id.outputs)
        std::cout << "output bus:  \"" << b.name << "\" " << b.channels << " ch" << (b.enabledByDefault ? "" : " (off)") << "\n";

    const bool all = a.has ("all");
    // Both counters are updated before the --all filter below, so the summary line is the same
    // with or without --all. hidden counts only the wrapper's MIDI-CC parameters.
    int own = 0, hidden = 0;
    for (auto& p : host->parameters())
    {
        const bool wrapper = p.isWrapperBypass || p.isWrapperMidiCC;
        own += wrapper ? 0 : 1;
        hidden += p.isWrapperMidiCC ? 1 : 0;
        if (wrapper && ! all)
            continue;
        // The temporaries whose toRawUTF8 pointers are passed live until the end of this full
        // expression, so the pointers stay valid through the printf call.
        std::printf ("param %4d  id %10u  %-28s default %.6f  value %.6f  steps %-10d %s%s\n", p.index, p.vstId,
                     ("\"" + p.name + "\"").toRawUTF8(), p.defaultValue, p.value, p.numSteps,
                     p.label.isNotEmpty() ? ("[" + p.label + "] ").toRawUTF8() : "",
                     p.isWrapperBypass ? "(wrapper bypass)" : p.isWrapperMidiCC ? "(wrapper MIDI CC)"
                                                                                : "");
    }
    std::cout << "parameters:  " << own << " own, plus the wrapper's bypass and " << hidden << " MIDI-CC parameters\n";
    return 0;
}

// With demo set, --script is ignored and a file is always written, to k-velisto-demo.wav unless
// --out is given. Plain render writes a file only with --out.
int commandRender (const Args& a, bool demo)
{
    kvhost::Script script;
    if (demo)
    {
        script = kvhost::demoScript();
    }
    else
    {
        if (! a.has ("script"))
        {
            std::cerr << "render needs --script <file|->\n";
            return 2;
        }
        juce::String text;
        // "-" reads standard input line by line and puts each newline back, so the parser still
        // sees one event per line.
        if (a.get ("script") == "-")
        {
            std::string all, line;
            while (std::getline (std::cin, line))
                all += line + "\n";
            text = all;
        }
        else
        {
            const auto f = fileFrom (a.get ("script"));
            if (! f.existsAsFile())
            {
                std::cerr << "no script at " << f.getFullPathName() << "\n";
                return 2;
            }
            text = f.loadFileAsString();
        }
        juce::String error;
        auto parsed = kvhost::Script::parse (text, error);
        if (! parsed)
        {
            std::cerr << "script: " << error << "\n";
            return 2;
        }
        script = *parsed;
    }

    // The script is read and parsed before the bundle is loaded, so a missing or bad script ends
    // the command without loading the plug-in.
    auto host = loadAndPrepare (a);
    if (host == nullptr)
        return 2;

    if (a.has ("state-in"))
    {
        juce::MemoryBlock mb;
        if (! fileFrom (a.get ("state-in")).loadFileAsData (mb))
        {
            std::cerr << "cannot read " << a.get ("state-in") << "\n";
            return 2;
        }
        host->restoreState (mb);
    }

    // The marked blocks are set before rendering, since markBlocks names which blocks of the
    // coming render go through markedBlock.
    host->markBlocks (blockNumbersFrom (a));
    // The default of 0 seconds is passed through; per the usage text, this length applies only
    // when the script has no "end".
    auto result = host->render (script, planFrom (a), a.num ("seconds", 0.0));
    printRenderStats (result);

    const int bits = (int) a.num ("bits", 24);
    const double peak = result.peak();
    // Only a note: 32-bit output is float and keeps values above 1.0, while 16 and 24 bits clip
    // them. The file is written either way.
    if (bits != 32 && peak > 1.0)
    {
        std::cout << "note: the peak is above full scale; a " << bits << "-bit file clips it (--bits 32 keeps it)\n";
    }

    if (a.has ("out") || demo)
    {
        const auto out = fileFrom (a.get ("out", "k-velisto-demo.wav"));
        if (! kvhost::writeWav (out, result.audio, result.sampleRate, bits))
        {
            std::cerr << "cannot write " << out.getFullPathName() << "\n";
            return 2;
        }
        std::cout << "wrote " << out.getFullPathName() << "\n";
    }

    if (a.has ("state-out"))
    {
        const auto mb = host->saveState();
        if (! fileFrom (a.get ("state-out")).replaceWithData (mb.getData(), mb.getSize()))
        {
            std::cerr << "cannot write " << a.get ("state-out") << "\n";
            return 2;
        }
    }
    // Exit 1 when any channel holds a non-finite sample, even after the WAV and state files were
    // written.
    return result.allFinite() ? 0 : 1;
}

/** The plug-in's own plain parameter values in a host state ("PARAM" children: id -> value). */
std::map<juce::String, juce::String> plainValues (const juce::MemoryBlock& hostState)
{
    std::map<juce::String, juce::String> values;
    // Gives an empty map when the state does not unpack, has no component part, or its plug-in
    // blob is not XML.
    auto hs = kvhost::HostState::unpack (hostState);
    if (! hs || ! hs->component)
        return values;
    if (auto xml = kvhost::xmlFromPluginBlob (kvhost::ComponentStream::split (*hs->component).pluginBlob))
        for (auto* p : xml->getChildWithTagNameIterator ("PARAM"))
            values[p->getStringAttribute ("id")] = p->getStringAttribute ("value");
    return values;
}

// Two instances are loaded with the same options. The first gets random values on its own
// automatable parameters, and its saved state is restored into the second. Only ids in the first
// state are compared, so an id found only in the re-saved state is not reported.
int commandStateRoundtrip (const Args& a)
{
    auto first = loadAndPrepare (a);
    auto second = loadAndPrepare (a);
    if (first == nullptr || second == nullptr)
        return 2;

    // Seeded from --seed, so the same seed sets the same values on every run.
    juce::Random rng ((juce::int64) a.num ("seed", 1));
    for (auto& p : first->parameters())
        if (p.automatable && ! p.isWrapperBypass && ! p.isWrapperMidiCC)
            first->instance().getParameters()[p.index]->setValueNotifyingHost (rng.nextFloat());

    // A 0.05 s render in blocks of the maximum size, with no events, run before each save.
    kvhost::Script settle;
    settle.end (0.05);
    first->render (settle, kvhost::BlockPlan::fixedSize (first->maxBlockSize()));
    const auto saved = first->saveState();
    second->restoreState (saved);
    second->render (settle, kvhost::BlockPlan::fixedSize (second->maxBlockSize()));
    const auto resaved = second->saveState();

    const auto before = plainValues (saved), after = plainValues (resaved);
    int differences = 0;
    for (auto& [id, value] : before)
    {
        const auto it = after.find (id);
        const auto other = it == after.end() ? juce::String ("(missing)") : it->second;
        if (other != value)
        {
            ++differences;
            std::cout << "differs: " << id << " " << value << " -> " << other << "\n";
        }
    }
    std::cout << "state of " << saved.getSize() << " bytes, " << before.size() << " parameters, "
              << differences << " differ after restoring into a fresh instance\n";
    // A state with no parameters fails too; without the emptiness test an empty comparison would
    // pass with zero differences.
    return differences == 0 && ! before.empty() ? 0 : 1;
}

int commandFuzz (const Args& a)
{
    kvhost::FuzzOptions o;
    o.bundle = bundleFrom (a);
    o.trials = (int) a.num ("trials", 1000);
    o.seed = (std::uint64_t) a.num ("seed", 1);
    o.jobs = (int) a.num ("jobs", 4);
    o.trialsPerChild = (int) a.num ("per-child", 1);
    o.trialTimeoutSeconds = a.num ("timeout", 30.0);
    o.sampleRate = a.num ("rate", 48000.0);
    // The fuzzer's block size defaults to 256, unlike the 512 of loadAndPrepare.
    o.blockSize = (int) a.num ("block", 256);
    o.onlyTrial = (int) a.num ("only", -1);
    if (a.has ("dump"))
        o.failureDir = fileFrom (a.get ("dump"));

    // std::endl flushes each line, so progress appears while the child processes are still
    // running.
    const auto log = [] (const juce::String& s)
    { std::cout << "[fuzz-state] " << s << std::endl; };
    const auto s = kvhost::runStateFuzzer (o, log);

    juce::String levels;
    // Joins each level name with its trial count, with a comma between entries and none after the
    // last.
    for (size_t i = 0; i < s.trialsPerLevel.size(); ++i)
        levels << kvhost::fuzzLevelNames()[i] << " " << s.trialsPerLevel[i] << (i + 1 < s.trialsPerLevel.size() ? ", " : "");
    log ("levels: " + levels);
    log (juce::String (s.trials) + " trials in " + juce::String (s.seconds, 1) + " s: " + juce::String (s.passed)
         + " passed, " + juce::String (s.crashes) + " crashes, " + juce::String (s.hangs) + " hangs, "
         + juce::String (s.nonFinite) + " non-finite, " + juce::String (s.badParameters) + " bad parameter values, "
         + juce::String (s.setupFailures) + " set-up failures");
    // Success needs a clean summary and the expected number of trials: 1 with --only, otherwise
    // --trials. A run that stops early therefore exits 1.
    return s.clean() && s.trials == (o.onlyTrial >= 0 ? 1 : o.trials) ? 0 : 1;
}

int commandBlockTimes (const Args& a)
{
    kvhost::BlockTimeOptions o;
    o.bundle = bundleFrom (a);
    o.sampleRate = a.num ("rate", 48000.0);
    // Block-times uses its own defaults: block 128 and 7 runs.
    o.blockSize = (int) a.num ("block", 128);
    o.runs = (int) a.num ("runs", 7);
    const auto report = kvhost::measureBlockTimes (o, [] (const juce::String& s)
                                                   { std::cout << "[block-times] " << s << std::endl; });
    if (! report.ok())
    {
        std::cerr << "error: " << report.error << "\n";
        return 2;
    }
    std::cout << "\n";
    report.print (std::cout);
    return 0;
}

int commandSoak (const Args& a)
{
    kvhost::SoakOptions o;
    o.bundle = bundleFrom (a);
    // Soak defaults to 96 kHz and 32-sample blocks, as the usage text states.
    o.sampleRate = a.num ("rate", 96000.0);
    o.blockSize = (int) a.num ("block", 32);
    o.seconds = a.num ("seconds", 120.0);
    o.runs = (int) a.num ("runs", 3);
    o.seed = (std::uint32_t) a.num ("seed", 1);
    o.rampStepMs = a.num ("ramp-ms", 0.0);
    o.slowestKept = (int) a.num ("slowest", 8);
    o.markedBlocks = blockNumbersFrom (a);
    const auto report = kvhost::runSoak (o, [] (const juce::String& s)
                                         { std::cout << "[soak] " << s << std::endl; });
    if (! report.ok())
    {
        std::cerr << "error: " << report.error << "\n";
        return 2;
    }
    std::cout << "\n";
    report.print (std::cout);
    int nonFinite = 0;
    for (const auto& run : report.runs)
        nonFinite += run.nonFiniteSamples > 0 ? 1 : 0;
    return nonFinite == 0 ? 0 : 1;
}

int commandEditor (const Args& a)
{
    auto host = loadAndPrepare (a);
    if (host == nullptr)
        return 2;
    // The plug-in is loaded before the display check, so a bundle error is reported first, even
    // without a display.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::cerr << "error: no display (run under xvfb-run)\n";
        return 2;
    }

    // The editor is owned here; setContentNonOwned below leaves deletion to this pointer.
    std::unique_ptr<juce::AudioProcessorEditor> editor (host->instance().createEditorIfNeeded());
    if (editor == nullptr)
    {
        std::cerr << "error: the plug-in made no editor\n";
        return 1;
    }

    juce::DocumentWindow window ("K-Velisto", juce::Colours::black, 0, true);
    window.setUsingNativeTitleBar (true);
    // true sizes the window to the editor's size.
    window.setContentNonOwned (editor.get(), true);
    window.setVisible (true);

    std::cout << "editor: " << editor->getWidth() << " x " << editor->getHeight() << "\n";
    // Runs the message loop for --seconds (default 3) so the editor can draw and handle events
    // before it is closed.
    juce::MessageManager::getInstance()->runDispatchLoopUntil ((int) (a.num ("seconds", 3.0) * 1000.0));

    // The window lets go of the editor before the editor is destroyed, so the window never holds a
    // deleted component. The window itself is destroyed later, at the end of the scope.
    window.clearContentComponent();
    editor.reset();
    std::cout << "editor closed\n";
    return 0;
}

int commandEditorCycles (const Args& a)
{
    auto host = loadAndPrepare (a);
    if (host == nullptr)
        return 2;
    // The exit code is whatever runEditorCycles returns; --cycles defaults to 6.
    return kvhost::runEditorCycles (*host, (int) a.num ("cycles", 6.0), std::cout);
}

int commandIdleCpu (const Args& a)
{
    auto host = loadAndPrepare (a);
    if (host == nullptr)
        return 2;

    kvhost::IdleCpuOptions o;
    o.seconds = a.num ("seconds", 20.0);
    o.settleSeconds = a.num ("settle", 5.0);
    o.withAudio = a.has ("audio");
    // Each progress line is prefixed and flushed. A report with an error prints nothing else and
    // exits 2.
    const auto report = kvhost::measureIdleCpu (*host, o, [] (const juce::String& s)
                                                { std::cout << "[idle-cpu] " << s << std::endl; });
    if (! report.ok())
    {
        std::cerr << "error: " << report.error << "\n";
        return 2;
    }
    report.print (std::cout);
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    Args args;
    // "help" and "--help" are checked after parsing; with no arguments at all the exit code is 2,
    // after help it is 0.
    if (! parseArgs (argc, argv, args) || args.command == "help" || args.command == "--help")
    {
        std::cout << usage;
        return argc < 2 ? 2 : 0;
    }

    // The fuzzer forks its children from a process that has not loaded the plug-in or
    // started JUCE's message thread; every other command runs on the message thread.
    if (args.command == "fuzz-state")
    {
        // Only the fuzzer takes this call. It comes before commandFuzz, so it is in force before
        // any child is started.
        kvhost::HostEnvironment::ignoreSigpipe();
        return commandFuzz (args);
    }

    // Created before any other command runs and destroyed only when main returns, so it stays in
    // scope for the whole command.
    kvhost::HostEnvironment env;
    // clang-format off
    if (args.command == "info")            return commandInfo (args);
    if (args.command == "render")          return commandRender (args, false);
    if (args.command == "demo")            return commandRender (args, true);
    if (args.command == "state-roundtrip") return commandStateRoundtrip (args);
    if (args.command == "editor")          return commandEditor (args);
    if (args.command == "editor-cycles")   return commandEditorCycles (args);
    if (args.command == "block-times")     return commandBlockTimes (args);
    if (args.command == "soak")            return commandSoak (args);
    if (args.command == "idle-cpu")        return commandIdleCpu (args);
    // clang-format on

    std::cerr << "unknown command: " << args.command << "\n\n"
              << usage;
    // An unknown command prints the usage after the error and exits 2, like bad input elsewhere.
    return 2;
}
