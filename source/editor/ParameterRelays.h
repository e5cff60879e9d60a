#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <vector>

namespace kvelisto
{

// The page reaches 66 of the 68 parameters through JUCE's web relays, each tied to its
// parameter by a JUCE parameter attachment. "temperamentPreset" (written only by the tuning
// natives) and "stringCrosstalk" (not on the page) have none.
namespace ParameterRelays
{
enum class Kind
{
    slider,
    comboBox,
    toggleButton
};

struct Row
{
    const char* parameterId; // also the relay's name, under which the page finds it
    Kind kind;
    float defaultValue; // plain: a float's value, a choice's index, 0 for a switch
};

// The 66 rows in the order relays are created, handed to the web view and attached.
const std::vector<Row>& getTable();

// The relays send each parameter's range or choices but not its default, which a double-click
// restores: the page finds these once, at start-up, under this name in the web view's
// initialisation data, as one object of plain defaults by parameter id.
inline constexpr const char* defaultsName = "parameterDefaults";
juce::var getDefaults();

// One relay of any kind.
class Relay
{
public:
    Relay (const Row& row);

    const Row& getRow() const noexcept { return row; }
    juce::WebBrowserComponent::Options addTo (const juce::WebBrowserComponent::Options& options);

    juce::WebSliderRelay* slider() const noexcept { return sliderRelay.get(); }
    juce::WebComboBoxRelay* comboBox() const noexcept { return comboBoxRelay.get(); }
    juce::WebToggleButtonRelay* toggleButton() const noexcept { return toggleRelay.get(); }

private:
    Row row;
    std::unique_ptr<juce::WebSliderRelay> sliderRelay;
    std::unique_ptr<juce::WebComboBoxRelay> comboBoxRelay;
    std::unique_ptr<juce::WebToggleButtonRelay> toggleRelay;
};

// The attachment that ties one relay to its parameter.
class Attachment
{
public:
    // The parameter must exist (the table and the layout are fixed together).
    Attachment (juce::RangedAudioParameter& parameter, Relay& relay);

private:
    std::unique_ptr<juce::WebSliderParameterAttachment> sliderAttachment;
    std::unique_ptr<juce::WebComboBoxParameterAttachment> comboBoxAttachment;
    std::unique_ptr<juce::WebToggleButtonParameterAttachment> toggleAttachment;
};
} // namespace ParameterRelays

} // namespace kvelisto
