#include "editor/FileDialogs.h"

namespace kvelisto
{

JuceFileDialogService::~JuceFileDialogService()
{
    // First let every late callback find the token expired, then close the dialogs: destroying
    // a chooser kills its zenity/kdialog process or dismisses JUCE's own dialog.
    token.reset();
    openChoosers.clear();
}

int JuceFileDialogService::flagsFor (const FileDialogRequest& request) noexcept
{
    // A save dialog asks before it lets the user pick a file that exists: the file would be
    // replaced without a word otherwise.
    return (request.isSave ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting
                           : juce::FileBrowserComponent::openMode)
        | juce::FileBrowserComponent::canSelectFiles;
}

void JuceFileDialogService::open (const FileDialogRequest& request, CloseHandler onClose)
{
    const auto key = nextKey++;
    auto chooser = std::make_unique<juce::FileChooser> (request.title, request.startLocation, request.pattern,
                                                        true,     // the system's own dialog where there is one
                                                        false,    // packages are files
                                                        nullptr); // no parent component
    auto& launched = *chooser;
    openChoosers.emplace (key, std::move (chooser));

    launched.launchAsync (flagsFor (request),
                          [weakToken = std::weak_ptr<Token> (token), key, onClose = std::move (onClose)] (const juce::FileChooser& fc)
                          {
                              if (const auto alive = weakToken.lock())
                                  alive->service->closed (key, fc.getResult(), onClose);
                          });
}

void JuceFileDialogService::closed (int key, const juce::File& chosen, const CloseHandler& onClose)
{
    if (const auto it = openChoosers.find (key); it != openChoosers.end())
    {
        // This runs inside the chooser's own callback: let it go only after that has returned.
        std::shared_ptr<juce::FileChooser> finished (std::move (it->second));
        openChoosers.erase (it);
        juce::MessageManager::callAsync ([finished] {});
    }

    if (onClose)
        onClose (chosen);
}

} // namespace kvelisto
