// The atomic replace of a file that the settings file and the state file share, on the platform's
// own calls: a new file, a replaced one, and failures that leave the target and its folder as they
// were.

#include "settings/FileReplace.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names in the folder besides the given ones: a temporary left behind would show here.
std::size_t EntriesIn(const fs::path& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(FileReplace, WritesANewFileAndReplacesAnExistingOneWithExactlyTheBytes)
{
    testkit::ScopedWorkDir dir;
    const fs::path file = dir.path() / "Relayvane.state";
    const std::string binary("a\r\nb\0c\n", 7);
    for (const std::string& bytes : {std::string("first\n"), binary, std::string(), std::string(100000, 'x')}) {
        std::error_code error;
        EXPECT_TRUE(filereplace::Replace(file, bytes, filereplace::InPlace::Never, error)) << error.message();
        EXPECT_FALSE(error);
        EXPECT_EQ(Read(file), bytes);
        EXPECT_EQ(EntriesIn(dir.path()), 1u);
    }
}

TEST(FileReplace, AFailureLeavesTheTargetAndNoTemporaryAndSaysWhy)
{
    testkit::ScopedWorkDir dir;
    // A folder of the target's name cannot be replaced by a file.
    const fs::path folder = dir.path() / "Relayvane.state";
    fs::create_directory(folder);
    std::ofstream(folder / "inside") << "kept";
    // A target in a folder that does not exist: not even the temporary can be made.
    const fs::path nowhere = dir.path() / "missing" / "Relayvane.state";
    for (const fs::path& target : {folder, nowhere}) {
        for (const auto inPlace : {filereplace::InPlace::Never, filereplace::InPlace::WhenNoTemporary}) {
            std::error_code error;
            EXPECT_FALSE(filereplace::Replace(target, "position=1\n", inPlace, error)) << target;
            EXPECT_TRUE(error) << target;
            EXPECT_FALSE(error.message().empty());
        }
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(Read(folder / "inside"), "kept");
    EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

} // namespace
