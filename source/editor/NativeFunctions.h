#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include "editor/FileDialogs.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kvelisto
{

class KVelistoAudioProcessor;

// The 39 functions the page calls by name. They are kept as a table so that the editor
// registers them on its web view and tests call them without one, through the same call.
namespace NativeFunctions
{
using Arguments = juce::Array<juce::var>;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

// What the natives reach: the editor's processor and its file dialogs. The editor owns it
// through a shared pointer; every registered function and every open dialog's handler holds
// only a weak pointer, so nothing runs against a destroyed editor.
struct Context
{
    KVelistoAudioProcessor& processor;
    FileDialogService& dialogs;
};

// The answer a refused call gets: false, the text "[]" (the three generators), or no value.
enum class Failure
{
    falseValue,
    emptyList,
    noValue
};

juce::var failureResult (Failure failure);

// A dialog that a file native wants opened, and what to do with the chosen file. onChosen runs
// only for a real file (not on cancel); its result goes to the page, a void var meaning
// failure. It carries what it needs (the text to write) and reaches the processor only through
// the context it is given.
struct DialogPlan
{
    FileDialogRequest request;
    std::function<juce::var (Context&, const juce::File&)> onChosen;
};

struct Entry
{
    const char* name;
    int minArgs;      // fewer arguments: the failure result, nothing else happens
    Failure failure;  // the answer to a refused call
    bool usesContext; // false for the five that hold nothing

    // Exactly one of these is set. call answers at once (nothing: the failure result);
    // plan prepares a file dialog (nothing: the failure result without a dialog).
    std::optional<juce::var> (*call) (Context*, const Arguments&);
    std::optional<DialogPlan> (*plan) (Context&);
};

// All 39 in registration order.
const std::vector<Entry>& getTable();
const Entry* find (const juce::String& name);

// Runs one call the way the web view does. The completion is called exactly once, before this
// returns, except for a dialog native whose dialog opened: then it is called when the dialog
// closes, or never when the context is gone by then.
void invoke (const Entry& entry, const std::weak_ptr<Context>& context, const Arguments& args, Completion completion);

// The callable the web view registers for one native.
juce::WebBrowserComponent::NativeFunction makeFunction (const Entry& entry, std::weak_ptr<Context> context);

// Names the natives in registration order before (1..36) and after (37..39) the relays.
constexpr int numBeforeRelays = 36;
} // namespace NativeFunctions

} // namespace kvelisto
