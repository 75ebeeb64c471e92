// Download names and placement in a real temporary Downloads folder: existing
// files are never replaced, and when every name is taken nothing is touched.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser/DownloadFiles.h"
#include "tests/support/TempDir.h"

namespace torvane {
namespace {

// Copies the file's raw bytes through its stream buffer. A file that cannot be opened gives an
// empty string rather than an exception, so a vanished file shows up as a mismatch in the
// comparisons below.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A row passes through two calls: fileName reduces the suggestion to a bare name, then
// numberedName adds the attempt number to that result. The number goes before the last dot only,
// so archive.tar.gz becomes archive.tar (3).gz.
TEST(DownloadFiles, NamesFromTheSuggestion) {
    struct Case {
        const char* suggested;
        const char* name;
        const char* third;  // the name of attempt 3
    };
    // Only the last path component survives, and a trailing slash does not empty it: "folder/"
    // gives "folder". The suggestions "..", "." and "" leave no usable name and become "download".
    // A leading dot starts no extension, so .hidden takes its number at the end.
    const Case cases[] = {
        {"report.pdf", "report.pdf", "report (3).pdf"},
        {"notes", "notes", "notes (3)"},
        {"../../etc/passwd", "passwd", "passwd (3)"},
        {"dir/sub/archive.tar.gz", "archive.tar.gz", "archive.tar (3).gz"},
        {"..", "download", "download (3)"},
        {".", "download", "download (3)"},
        {"", "download", "download (3)"},
        {"folder/", "folder", "folder (3)"},
        {".hidden", ".hidden", ".hidden (3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(DownloadFiles::fileName(c.suggested), c.name);
        EXPECT_EQ(DownloadFiles::numberedName(DownloadFiles::fileName(c.suggested), 3), c.third);
    }
}

// The checks depend on their order: both folders exist for the first three calls, and Downloads is
// taken away for the last.
TEST(DownloadFiles, TheDownloadsFolderIsTheXdgOneThenTheHomeOne) {
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / "Downloads");
    std::filesystem::create_directories(home.path() / "Fetched");
    const std::string xdg = home.file("Fetched");
    EXPECT_EQ(DownloadFiles::downloadsFolder(xdg, home.path().string()), xdg);
    // An XDG folder that is named but does not exist is passed over just like one that is not
    // given at all.
    EXPECT_EQ(DownloadFiles::downloadsFolder(home.file("missing"), home.path().string()), home.file("Downloads"));
    EXPECT_EQ(DownloadFiles::downloadsFolder(std::nullopt, home.path().string()), home.file("Downloads"));
    // With no folder left to choose, the result is nullopt rather than a path that does not exist.
    std::filesystem::remove(home.path() / "Downloads");
    EXPECT_EQ(DownloadFiles::downloadsFolder(std::nullopt, home.path().string()), std::nullopt);
}

// A new temporary folder for each row keeps one row's taken names out of the next. The row then
// asks for a free name, places a finished file and rereads what was there before.
TEST(DownloadFiles, PlacesUnderTheFirstFreeNumberAndKeepsEveryExistingFile) {
    struct Case {
        const char* name;
        int taken;  // the name itself and numbers 1 .. taken-1 exist
        std::optional<std::string> expected;
    };
    // Numbers run from 0 to 999, which makes 1000 names. With 999 taken, 0 to 998 exist and report
    // (999).pdf is the last one left; with 1000 taken there is none.
    const Case cases[] = {
        {"free name", 0, "report.pdf"},
        {"report.pdf and report (1).pdf taken", 2, "report (2).pdf"},
        {"all but the last taken", 999, "report (999).pdf"},
        {"all 1000 names taken", 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir folder;
        // Number 0 stands for the plain name, so taken = 2 writes report.pdf and report (1).pdf.
        // The differing contents let the last loop recognise each file.
        for (int i = 0; i < c.taken; ++i) {
            folder.write(DownloadFiles::numberedName("report.pdf", i), "old " + std::to_string(i));
        }
        EXPECT_EQ(DownloadFiles::firstFreeName(folder.path().string(), "report.pdf"), c.expected);
        auto privateDirectory = DownloadFiles::makePrivateDirectory(folder.path().string());
        // The pointer-like result is dereferenced from here on, so a failure has to end the test
        // at once.
        ASSERT_TRUE(privateDirectory);
        std::string finished = privateDirectory->path + "/report.pdf";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // it, so the content is in the file before placeFile moves it.
        std::ofstream(finished) << "new";
        auto placed = DownloadFiles::placeFile(finished, folder.path().string(), "report.pdf");
        // This deletes the directory on disk, while the object lives until the end of the pass, so
        // its path can still be checked at the bottom of the loop.
        DownloadFiles::removePrivateDirectory(privateDirectory->path);
        if (c.expected) {
            // placeFile answers with either the final path or a Failure. The held type is asserted
            // first because std::get throws on the wrong one.
            ASSERT_TRUE(std::holds_alternative<std::string>(placed));
            EXPECT_EQ(std::get<std::string>(placed), folder.file(*c.expected));
            EXPECT_EQ(read(std::get<std::string>(placed)), "new");
        } else {
            ASSERT_TRUE(std::holds_alternative<DownloadFiles::Failure>(placed));
            EXPECT_EQ(std::get<DownloadFiles::Failure>(placed).description, "every name for report.pdf is taken");
        }
        // A replaced file would read "new" here instead of its old number. The loop also runs when
        // placing failed, to show that a full folder was left as it was.
        for (int i = 0; i < c.taken; ++i) {
            EXPECT_EQ(read(folder.file(DownloadFiles::numberedName("report.pdf", i))), "old " + std::to_string(i));
        }
        EXPECT_FALSE(std::filesystem::exists(privateDirectory->path));
    }
}

// The answer of firstFreeName can be outdated by the time the download ends, so placeFile has to
// look for a free name again at the moment of the move.
TEST(DownloadFiles, ANameTakenWhileDownloadingMovesToTheNextNumber) {
    testing::TempDir folder;
    auto privateDirectory = DownloadFiles::makePrivateDirectory(folder.path().string());
    ASSERT_TRUE(privateDirectory);
    ASSERT_EQ(DownloadFiles::firstFreeName(folder.path().string(), "a.zip"), "a.zip");
    // The name is taken between the question and the move, so placeFile, still asked for a.zip,
    // must end at number 1.
    folder.write("a.zip", "someone else's");
    std::ofstream(privateDirectory->path + "/a.zip") << "ours";
    auto placed = DownloadFiles::placeFile(privateDirectory->path + "/a.zip", folder.path().string(), "a.zip");
    ASSERT_TRUE(std::holds_alternative<std::string>(placed));
    EXPECT_EQ(std::get<std::string>(placed), folder.file("a (1).zip"));
    EXPECT_EQ(read(folder.file("a.zip")), "someone else's");
    DownloadFiles::removePrivateDirectory(privateDirectory->path);
}

// A move that fails for another reason says that reason, not "every name is taken".
TEST(DownloadFiles, AFailedMoveGivesTheSystemsReason) {
    testing::TempDir folder;
    auto privateDirectory = DownloadFiles::makePrivateDirectory(folder.path().string());
    ASSERT_TRUE(privateDirectory);
    std::ofstream(privateDirectory->path + "/a.zip") << "ours";
    // The Downloads folder went away while the file was downloading.
    auto placed = DownloadFiles::placeFile(privateDirectory->path + "/a.zip", folder.file("gone"), "a.zip");
    ASSERT_TRUE(std::holds_alternative<DownloadFiles::Failure>(placed));
    // The expected text comes from strerror because its wording depends on the C library and
    // locale.
    EXPECT_EQ(std::get<DownloadFiles::Failure>(placed).description, std::strerror(ENOENT));
    // placeFile itself must have deleted the file, since removePrivateDirectory runs only after
    // this check.
    EXPECT_FALSE(std::filesystem::exists(privateDirectory->path + "/a.zip")) << "the partial file is removed";
    DownloadFiles::removePrivateDirectory(privateDirectory->path);
}

// What a download the program was ended in left behind goes at the next start;
// what a running download holds, the user's own files and look-alikes stay.
TEST(DownloadFiles, StalePrivateDirectoriesAreRemovedAndHeldOnesKept) {
    testing::TempDir folder;
    const std::string downloads = folder.path().string();
    auto held = DownloadFiles::makePrivateDirectory(downloads);
    ASSERT_TRUE(held);
    std::ofstream(held->path + "/running.zip.wkdownload") << "partial";
    // Left by a program that died: the same kind of directory, nobody holds it.
    std::string stale, staleEmpty;
    {
        // Leaving the block destroys both objects but not their directories, which is why the
        // paths are copied out first. One directory has a partial file and the other is empty, so
        // removal is tried with and without contents.
        auto dead = DownloadFiles::makePrivateDirectory(downloads);
        auto deadEmpty = DownloadFiles::makePrivateDirectory(downloads);
        ASSERT_TRUE(dead && deadEmpty);
        stale = dead->path;
        staleEmpty = deadEmpty->path;
        std::ofstream(stale + "/report.pdf.wkdownload") << "partial";
    }
    folder.write("report.pdf", "the user's");
    // The look-alikes each miss one trait: this one is a regular file, torvane-download-abcdef
    // lacks the leading dot, toolong has seven characters after the prefix instead of six, and
    // linked is a symlink.
    folder.write(".torvane-download-notdir", "a file of that name");
    std::filesystem::create_directory(folder.file("torvane-download-abcdef"));
    std::filesystem::create_directory(folder.file(".torvane-download-toolong"));
    std::filesystem::create_directory(folder.file("elsewhere"));
    // This file would disappear if the cleanup followed the link into its target.
    std::ofstream(folder.file("elsewhere/keep")) << "kept";
    std::filesystem::create_directory_symlink(folder.file("elsewhere"), folder.file(".torvane-download-linked"));

    // The result counts removed directories: stale and staleEmpty, but not the held one.
    EXPECT_EQ(DownloadFiles::removeStalePrivateDirectories(downloads), 2);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(staleEmpty));
    EXPECT_EQ(read(held->path + "/running.zip.wkdownload"), "partial") << "held by a running download";
    EXPECT_EQ(read(folder.file("report.pdf")), "the user's");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.file(".torvane-download-notdir")));
    EXPECT_TRUE(std::filesystem::is_directory(folder.file("torvane-download-abcdef")));
    EXPECT_TRUE(std::filesystem::is_directory(folder.file(".torvane-download-toolong")));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.file(".torvane-download-linked")));
    EXPECT_EQ(read(folder.file("elsewhere/keep")), "kept") << "a link is not followed";

    // Once its download has ended, the held one is stale too.
    held->lock.reset();
    // Only the lock has changed since the previous call, so the lock alone decides whether a
    // directory is kept. The two earlier ones are already gone, which makes the count 1.
    EXPECT_EQ(DownloadFiles::removeStalePrivateDirectories(downloads), 1);
    EXPECT_FALSE(std::filesystem::exists(held->path));
}

}  // namespace
}  // namespace torvane
