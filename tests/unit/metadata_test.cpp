/*
 * Checks package metadata parsing at two levels: the text parser with its exact error positions,
 * and the reader that takes a folder and opens metadata.json inside it. The parser tests reduce a
 * record or an error to one string, so that a single table covers both. The reader tests use a new
 * temporary folder each, write the file, and compare both the returned optional and the text sent
 * to standard error. A file that can't be read as UTF-8 text gives an empty result silently, while
 * a readable but invalid document also prints one error line.
 */
#include "commands/add/metadata.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::add {
namespace {

// Keeps an unset flag apart from false. A missing key and an explicit null both come out as
// "none".
std::string flag(const std::optional<bool>& value) {
    return value ? (*value ? "true" : "false") : "none";
}

// The record as "name|version|description|maintainer|arch|pre|post", or "error: {message}".
std::string render(const Result<PackageMetadata>& metadata) {
    if (!metadata) return "error: " + metadata.error().message;
    return metadata->name + "|" + metadata->version + "|" + metadata->description + "|" +
           metadata->maintainer + "|" + metadata->arch + "|" + flag(metadata->pre_install) + "|" +
           flag(metadata->post_install);
}

// The label is what a failure prints, since the text itself may be empty or hundreds of characters
// long.
struct Case {
    const char* what;
    std::string text;
    std::string expected;
};

TEST(ParsePackageMetadata, Table) {
    // Columns count from 1 and depend on the kind of error. A missing field is reported at the
    // closing brace: the text without arch is 61 characters long, hence column 61. A duplicate is
    // reported at the end of the second key, 1 + 10 + 1 + 6 = 18 for name. A wrong array length
    // points at the closing bracket, and an eighth element is itself the trailing text. In the
    // deep case, five characters precede 128 opening brackets, so column 133 is the last of them.
    const Case cases[] = {
        {"all seven keys",
         R"({"name":"foo","version":"1.0","description":"A tool","maintainer":"me",)"
         R"("arch":"x86_64","pre_install":true,"post_install":false})",
         "foo|1.0|A tool|me|x86_64|true|false"},
        {"any order, blanks around",
         " \n{\"arch\":\"a\",\"maintainer\":\"m\",\"description\":\"\","
         "\"version\":\"v\",\"name\":\"n\"}\n ",
         "n|v||m|a|none|none"},
        {"null flags",
         R"({"name":"n","version":"v","description":"d","maintainer":"m","arch":"a",)"
         R"("pre_install":null,"post_install":null})",
         "n|v|d|m|a|none|none"},
        {"keys of its own, repeated",
         R"({"licenses":["MIT","BSD"],"name":"n","extra":{"nested":[1,{"x":null}]},"version":"v",)"
         R"("licenses":3,"description":"d","maintainer":"m","arch":"a","post_install":true,)"
         R"("extra":"again"})",
         "n|v|d|m|a|none|true"},
        {"array of five", R"(["n","v","d","m","a"])", "n|v|d|m|a|none|none"},
        {"array of six", R"(["n","v","d","m","a",true])", "n|v|d|m|a|true|none"},
        {"array of seven", R"(["n","v","d","m","a",null,false])", "n|v|d|m|a|none|false"},
        {"array of four", R"(["n","v","d","m"])",
         "error: invalid length 4, expected struct PackageMetadata with 7 elements at line 1 "
         "column 17"},
        {"empty array", "[]",
         "error: invalid length 0, expected struct PackageMetadata with 7 elements at line 1 "
         "column 2"},
        {"array of eight", R"(["n","v","d","m","a",true,false,1])",
         "error: trailing characters at line 1 column 33"},
        {"missing arch", R"({"name":"n","version":"v","description":"d","maintainer":"m"})",
         "error: missing field `arch` at line 1 column 61"},
        {"missing fields reported in order", R"({"arch":"x","version":"v"})",
         "error: missing field `name` at line 1 column 26"},
        {"missing maintainer before arch", R"({"name":"n","version":"v","description":"d"})",
         "error: missing field `maintainer` at line 1 column 44"},
        {"quoted true",
         R"({"name":"n","version":"v","description":"d","maintainer":"m","arch":"a",)"
         R"("pre_install":"true"})",
         "error: invalid type: string \"true\", expected a boolean at line 1 column 92"},
        {"number flag",
         R"({"name":"n","version":"v","description":"d","maintainer":"m","arch":"a",)"
         R"("post_install":1})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 88"},
        {"null name", R"({"name":null})",
         "error: invalid type: null, expected a string at line 1 column 12"},
        {"array flag in array form", R"(["n","v","d","m","a",[]])",
         "error: invalid type: sequence, expected a boolean at line 1 column 22"},
        {"duplicate name", R"({"name":"a","name":"b"})",
         "error: duplicate field `name` at line 1 column 18"},
        {"duplicate flag", R"({"pre_install":null,"pre_install":true})",
         "error: duplicate field `pre_install` at line 1 column 33"},
        {"number document", "5",
         "error: invalid type: integer `5`, expected struct PackageMetadata at line 1 column 1"},
        {"string document", R"("meta")",
         "error: invalid type: string \"meta\", expected struct PackageMetadata at line 1 "
         "column 6"},
        {"empty document", "", "error: EOF while parsing a value at line 1 column 0"},
        {"text after the document", "[\"n\",\"v\",\"d\",\"m\",\"a\"]\n\n  x",
         "error: trailing characters at line 3 column 3"},
        {"trailing comma", R"({"name":"n",})", "error: trailing comma at line 1 column 13"},
        {"comment", "{\"name\":\"n\" // c\n}", "error: expected `,` or `}` at line 1 column 13"},
        {"deep unknown value", R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
         "error: recursion limit exceeded at line 1 column 133"},
    };
    for (const auto& c : cases) {
        // Parsing takes the text alone, so these cases need no file or folder.
        EXPECT_EQ(render(parse_package_metadata(c.text)), c.expected) << c.what;
    }
}

class ReadPackageMetadata : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal. Afterwards the array holds the name of the folder created.
        char pattern[] = "/tmp/vesk-metadata-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    // The removal is recursive because the folder may hold a file or, in one test, a directory
    // named metadata.json.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void write(const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a reader opens it. Opening truncates, so a second write replaces the first.
        // Binary mode keeps the bytes as given.
        std::ofstream(folder_ + "/metadata.json", std::ios::binary) << text;
    }

    // Reads the folder's metadata and returns what went to standard error.
    std::string read(std::optional<PackageMetadata>& out) {
        ::testing::internal::CaptureStderr();
        // The record leaves through the parameter because the return value carries the captured
        // text. The call must stand between the start and the end of the capture, or its message
        // would be missed.
        out = read_package_metadata(folder_);
        return ::testing::internal::GetCapturedStderr();
    }

    std::string folder_;
};

TEST_F(ReadPackageMetadata, ValidFile) {
    write(R"({"name":"n","version":"v","description":"d","maintainer":"m","arch":"a",)"
          R"("pre_install":true,"post_install":false})");
    std::optional<PackageMetadata> metadata;
    EXPECT_EQ(read(metadata), "");
    ASSERT_TRUE(metadata);
    // Comparing the optional with a bool also checks that it is set: an empty optional equals
    // neither true nor false.
    EXPECT_EQ(metadata->pre_install, true);
    EXPECT_EQ(metadata->post_install, false);
}

TEST_F(ReadPackageMetadata, MissingFileIsSilent) {
    // No write comes first, so the folder exists but is empty.
    std::optional<PackageMetadata> metadata;
    EXPECT_EQ(read(metadata), "");
    EXPECT_FALSE(metadata);
}

TEST_F(ReadPackageMetadata, FolderInPlaceOfTheFileIsSilent) {
    // Here the path exists but is no regular file, and the outcome is the same as for a missing
    // one.
    std::filesystem::create_directory(folder_ + "/metadata.json");
    std::optional<PackageMetadata> metadata;
    EXPECT_EQ(read(metadata), "");
    EXPECT_FALSE(metadata);
}

TEST_F(ReadPackageMetadata, InvalidUtf8IsSilent) {
    // Invalid even where the document itself is broken: the encoding is checked first.
    for (const std::string text : {"{\"name\":\"\xff\",\"version\":\"v\",\"description\":\"d\","
                                   "\"maintainer\":\"m\",\"arch\":\"a\"}",
                                   "{\"name\" \xc3"}) {
        // The first text is complete JSON with all five required fields, so its one bad byte is
        // the sole reason for rejection. The second would also be a syntax error, and the empty
        // output shows that no parse message is printed for it.
        write(text);
        std::optional<PackageMetadata> metadata;
        EXPECT_EQ(read(metadata), "");
        EXPECT_FALSE(metadata);
    }
}

TEST_F(ReadPackageMetadata, InvalidDocumentPrintsOneLine) {
    write(R"({"name":"n","version":"v","description":"d","maintainer":"m"})");
    std::optional<PackageMetadata> metadata;
    // The parser's message follows a fixed prefix and ends in a newline. The position is the one
    // the table gives for the same text.
    EXPECT_EQ(read(metadata),
              "ERROR: Unable to parse metadata: missing field `arch` at line 1 column 61\n");
    EXPECT_FALSE(metadata);
}

TEST_F(ReadPackageMetadata, EmptyFilePrintsOneLine) {
    // An empty file differs from a missing one: it is read successfully and then fails as a
    // document, so a line is printed.
    write("");
    std::optional<PackageMetadata> metadata;
    EXPECT_EQ(read(metadata),
              "ERROR: Unable to parse metadata: EOF while parsing a value at line 1 column 0\n");
    EXPECT_FALSE(metadata);
}

TEST_F(ReadPackageMetadata, EveryCallReadsTheFileAfresh) {
    // Uses the array form, whose sixth element is pre_install.
    write(R"(["n","v","d","m","a",true])");
    std::optional<PackageMetadata> metadata;
    read(metadata);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->pre_install, true);
    // Same path, new content: a result remembered from the first call would still say true below.
    write(R"(["n","v","d","m","a",false])");
    read(metadata);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->pre_install, false);
}

}  // namespace
}  // namespace vesk::add
