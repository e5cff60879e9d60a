/*
 * Checks the page files the editor serves from memory against the same files on disk, so that the
 * embedded table, its MIME types and the tree stay in step. Two local helpers find the source tree
 * from the test fixture path and map each served path to the disk file that should supply its
 * bytes. The tests cover every route, the refusal of any other spelling of a path, per-request
 * copies, the decoded pictures, raw byte copying, and which addresses the web view may show.
 */
#include <gtest/gtest.h>

#include "editor/ResourceProvider.h"

#include <juce_graphics/juce_graphics.h>

#include <map>

namespace kvelisto
{

namespace
{
// The source tree, found from this folder's fixture path.
juce::File sourceRoot()
{
    // Three parent steps up from the fixture folder; if the fixture folder moves to another depth,
    // every disk lookup below misses and the tests take their skip paths.
    return juce::File (KV_TEST_FIXTURES).getParentDirectory().getParentDirectory().getParentDirectory();
}

// Maps a served path to the disk file expected to hold its bytes: "/" to the index page, anything
// under /js/juce/ to the framework's javascript folder by its last path component alone, and every
// other path appended under resources/web, so "/css/page.css" becomes resources/web/css/page.css.
juce::File diskFileFor (const juce::String& path)
{
    const auto root = sourceRoot();

    if (path == "/")
        return root.getChildFile ("resources/web/index.html");

    if (path.startsWith ("/js/juce/"))
        return root.getChildFile ("third_party/juce/modules/juce_gui_extra/native/javascript")
            .getChildFile (path.fromLastOccurrenceOf ("/", false, false));

    return root.getChildFile ("resources/web" + path);
}

// Copies the block into a byte vector so it compares directly with a resource's data through ==.
std::vector<std::byte> bytesOf (const juce::MemoryBlock& block)
{
    const auto* p = static_cast<const std::byte*> (block.getData());
    return { p, p + block.getSize() };
}
} // namespace

TEST (ResourceProvider, ServesEveryPathWithItsBytesAndMimeType)
{
    struct Row
    {
        const char* path;
        const char* mime;
    };
    const Row rows[] = {
        { "/", "text/html" },
        { "/index.html", "text/html" },
        { "/css/page.css", "text/css" },
        { "/js/juce/index.js", "text/javascript" },
        { "/js/juce/check_native_interop.js", "text/javascript" },
        { "/js/shared.js", "text/javascript" },
        { "/js/controls.js", "text/javascript" },
        { "/js/sound.js", "text/javascript" },
        { "/js/techniques.js", "text/javascript" },
        { "/js/tuning.js", "text/javascript" },
        { "/js/effects.js", "text/javascript" },
        { "/js/main.js", "text/javascript" },
        { "/images/paper1.jpg", "image/jpeg" },
        { "/images/botanical_overlay.png", "image/png" },
    };

    // The route count must equal the row count, so adding a route without a row here fails at
    // once.
    ASSERT_EQ (EmbeddedResources::getRoutes().size(), std::size (rows));

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        const auto disk = diskFileFor (row.path);
        const auto resource = EmbeddedResources::getResource (row.path);

        if (! disk.existsAsFile())
        {
            // The page files come from another part of the tree; a build without them serves nothing.
            EXPECT_FALSE (resource.has_value());
            continue;
        }

        // From here the file exists, so the resource must match it in type and in every byte.
        ASSERT_TRUE (resource.has_value());
        EXPECT_EQ (resource->mimeType, juce::String (row.mime));

        juce::MemoryBlock expected;
        ASSERT_TRUE (disk.loadFileAsData (expected));
        EXPECT_EQ (resource->data, bytesOf (expected));
    }
}

// A page file left out of the table would be missing from the editor alone: the browser tests
// serve the same table, but nothing else would notice a file that is on disk and never routed.
TEST (ResourceProvider, EveryPageFileIsServedAtItsPathWithTheTypeOfItsKind)
{
    const auto webRoot = sourceRoot().getChildFile ("resources/web");
    if (! webRoot.isDirectory())
        GTEST_SKIP() << "no page in this tree yet";

    // Keys are extensions without the dot and compared case-sensitively, so a file ending in
    // ".JPG" finds no entry and fails the assertion.
    const std::map<juce::String, juce::String> types {
        { "html", "text/html" },
        { "css", "text/css" },
        { "js", "text/javascript" },
        { "jpg", "image/jpeg" },
        { "png", "image/png" },
    };

    for (const auto& file : webRoot.findChildFiles (juce::File::findFiles, true))
    {
        // Names starting with a dot are skipped as not being page files.
        if (file.getFileName().startsWithChar ('.'))
            continue;

        // Builds the route from the relative path, turning Windows separators into slashes:
        // css\page.css becomes "/css/page.css".
        const auto path = "/" + file.getRelativePathFrom (webRoot).replaceCharacter ('\\', '/');
        SCOPED_TRACE (path);
        // getFileExtension gives ".css"; taking the text after the first dot leaves "css" for the
        // lookup.
        const auto kind = types.find (file.getFileExtension().fromFirstOccurrenceOf (".", false, false));
        ASSERT_NE (kind, types.end()) << "a page file of a kind the table has no type for";

        const auto resource = EmbeddedResources::getResource (path);
        ASSERT_TRUE (resource.has_value());
        EXPECT_EQ (resource->mimeType, kind->second);
    }
}

TEST (ResourceProvider, RootAndIndexAreTheSamePageInIndependentCopies)
{
    // Not const, so its bytes can be overwritten below.
    auto a = EmbeddedResources::getResource ("/");
    const auto b = EmbeddedResources::getResource ("/index.html");

    if (! diskFileFor ("/").existsAsFile())
        GTEST_SKIP() << "no page in this tree yet";

    ASSERT_TRUE (a.has_value() && b.has_value());
    EXPECT_EQ (a->data, b->data);

    // A copy per request: changing one answer leaves the next one intact.
    a->data[0] = std::byte { 0 };
    // A fresh request after the overwrite must still equal b, which holds only if each call
    // returns its own copy rather than shared storage.
    EXPECT_EQ (EmbeddedResources::getResource ("/")->data, b->data);
}

TEST (ResourceProvider, AnyOtherPathGetsNothing)
{
    // Every entry is a near miss of a real route: other case, query or fragment, doubled or
    // trailing slashes, surrounding spaces, percent-encoding, dot segments or a trailing escaped
    // null; each must be refused, so lookup is by exact path with no normalising.
    const char* paths[] = {
        "",
        "index.html",
        "/INDEX.HTML",
        "/Index.html",
        "/index.html?x=1",
        "/index.html#top",
        "/?",
        "//",
        "//index.html",
        "/index.html/",
        " /index.html",
        "/index.html ",
        "/js/app.js?v=2",
        "/JS/app.js",
        "/js/App.js",
        "/js/juce/index.js?",
        "/js/index.js",
        "/images/paper1.JPG",
        "/images/botanical_overlay.png%00",
        "/images/../index.html",
        "/images/./paper1.jpg",
        "/%69ndex.html",
        "/index.htm",
        "/favicon.ico",
        "/images/",
        "/index_html",
        "index_html",
        "paper1_jpg",
    };

    for (const auto* path : paths)
        EXPECT_FALSE (EmbeddedResources::getResource (juce::String::fromUTF8 (path)).has_value()) << '"' << path << '"';
}

TEST (ResourceProvider, PicturesHaveTheirSizesAndKinds)
{
    struct Row
    {
        const char* path;
        int width;
        int height;
        bool transparentCorners;
    };
    const Row rows[] = {
        { "/images/paper1.jpg", 964, 598, false },
        { "/images/botanical_overlay.png", 399, 672, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        const auto resource = EmbeddedResources::getResource (row.path);
        ASSERT_TRUE (resource.has_value());

        // The stream reads the resource's own vector without copying it, which stays valid because
        // resource lives until the end of the loop body.
        juce::MemoryInputStream in (resource->data.data(), resource->data.size(), false);
        // The format is detected from the bytes themselves, so a wrong file under the right name
        // fails here or on the sizes.
        const auto image = juce::ImageFileFormat::loadFrom (in);
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), row.width);
        EXPECT_EQ (image.getHeight(), row.height);

        if (row.transparentCorners)
        {
            EXPECT_TRUE (image.hasAlphaChannel());
            // Checks the four corner pixels; the far ones are width - 1 and height - 1 because
            // pixel indices start at zero.
            for (const auto& [x, y] : { std::pair { 0, 0 }, { row.width - 1, 0 }, { 0, row.height - 1 }, { row.width - 1, row.height - 1 } })
                EXPECT_EQ (image.getPixelAt (x, y).getAlpha(), 0) << x << "," << y;

            // The plate itself is opaque.
            EXPECT_EQ (image.getPixelAt (row.width / 2, row.height / 8).getAlpha(), 255);
        }
    }
}

TEST (ResourceProvider, MakeResourceCopiesTheBytes)
{
    const char bytes[] = { 'a', '\0', 'b' };
    const auto resource = EmbeddedResources::makeResource (bytes, sizeof (bytes), "application/octet-stream");

    // Three bytes, not one: the copy does not stop at the embedded zero byte.
    ASSERT_EQ (resource.data.size(), 3u);
    EXPECT_EQ (resource.data[1], std::byte { 0 });
    EXPECT_EQ (resource.data[2], std::byte { 'b' });
    EXPECT_EQ (resource.mimeType, "application/octet-stream");
    // A null pointer with a zero size gives empty data.
    EXPECT_TRUE (EmbeddedResources::makeResource (nullptr, 0, "text/plain").data.empty());
}

// The web view goes nowhere but to the page's own addresses, under either system's root.
TEST (ResourceProvider, OnlyThePagesOwnAddressesMayBeShown)
{
    struct Row
    {
        const char* address;
        bool own;
    };
    // clang-format off
    const Row rows[] = {
        { "juce://juce.backend/",                      true },
        { "juce://juce.backend/index.html",            true },
        { "juce://juce.backend/#degrees",              true },
        { "about:blank",                               true },   // what the view shows while hidden
        { "file:///home/player/Scales/19-edo.scl",     false },  // a file let go over the window
        { "http://127.0.0.1:9/dropped.html",           false },  // a link let go over it
        { "https://juce.backend/",                     false },  // Windows' root, not this one's
        { "juce://juce.backend.example/",              false },
        { "juce://juce.backend",                       false },
        { "JUCE://juce.backend/",                      false },
        { "data:text/plain,Load request cancelled",    false },
        { "",                                          false },
    };
    // clang-format on
    for (const auto& row : rows)
        EXPECT_EQ (EmbeddedResources::isOwnAddress (row.address, "juce://juce.backend/"), row.own) << row.address;

    // Matching depends on the root passed in, so the Windows-style root accepts its own addresses
    // and rejects the other scheme.
    EXPECT_TRUE (EmbeddedResources::isOwnAddress ("https://juce.backend/index.html", "https://juce.backend/"));
    EXPECT_FALSE (EmbeddedResources::isOwnAddress ("juce://juce.backend/", "https://juce.backend/"));
    EXPECT_FALSE (EmbeddedResources::isOwnAddress ("juce://juce.backend/", {})) << "no root: nothing is the page's";
    // Uses the running platform's own root, so this case holds on whichever system the tests run.
    EXPECT_TRUE (EmbeddedResources::isOwnAddress (juce::WebBrowserComponent::getResourceProviderRoot() + "index.html",
                                                  juce::WebBrowserComponent::getResourceProviderRoot()));
}

} // namespace kvelisto
