// The host program, build/bin/halvarn-host: its actions, its output and its error paths.
#include "support/host_fixture.h"
#include "support/plugin_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace halvarn::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits text at newlines and drops whatever follows the last one: "a\nb" gives just "a", and
// empty text gives no lines. Blank lines in the middle are kept as empty strings.
std::vector<std::string> OutputLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The line the fixture plug-in logs while it loads, with the severity prefix the program prints.
// The two literals join into one string, so it must match one output line. Both run and command
// print it first.
const std::string kLoadLine =
    "INFO : definition: first ok, duplicate id fail, undeclared group fail, undefined custom type fail, "
    "duplicate group fail";

TEST(HostProgram, HelpPrintsTheUsage) {
    const HostRun run = RunHostProgram({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.out, StartsWith("usage: halvarn-host"));
    EXPECT_EQ(run.err, "");
}

TEST(HostProgram, NodesAreListedInRegistrationOrderThenCommands) {
    const HostRun run = RunHostProgram({"--plugin", FIXTURE_PLUGIN_PATH, "nodes"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The whole output is compared, with tabs between kind, type name, display name and
    // categories. The plug-in's load line is not in it, and standard error is empty too, so this
    // action must not print the log.
    EXPECT_EQ(run.out,
              "node\tFx_Producer\tFx Producer\tFixture\n"
              "node\tFx_Reader\tFx Reader\tFixture|Reading\n"
              "node\tFx_Thrower\tFx Thrower\tFixture\n"
              "command\tFxEcho\n"
              "command\tFxTokens\n");
    EXPECT_EQ(run.err, "");
}

TEST(HostProgram, TheDefaultPluginIsTheOneBesideTheProgram) {
    const HostRun run = RunHostProgram({"nodes"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Checked by its beginning and one category instead of in full, so the list may grow without
    // touching this test.
    EXPECT_THAT(run.out, StartsWith("node\tVDB_"));
    EXPECT_THAT(run.out, HasSubstr("\tOpen VDB\n"));
}

TEST(HostProgram, RunPrintsTheLogAsItGoesAndUnloadsLast) {
    const std::string folder = TemporaryFolder("cli-run");
    // The graph sets the frame but no scene, so the scene token has to come from elsewhere: the
    // file name without its extension, "scene_test". The relative save path is resolved against
    // the folder of the graph file.
    const std::string graph = WriteFile(folder, "scene_test.json", R"({
      "host": {"frame": 4},
      "nodes": {"p": {"type": "Fx_Producer"}, "r": {"type": "Fx_Reader", "ports": {"Text": "x y"}}},
      "connections": [["p.record", "r.inRecord"]],
      "passes": [{"pull": ["r.Report", "r.Words"], "save": {"r.Words": "out/words.json"}}]
    })");
    const HostRun run = RunHostProgram({"--plugin", FIXTURE_PLUGIN_PATH, "run", graph});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = OutputLines(run.out);
    // Stops the test here when output is short, because the checks below index fixed positions and
    // count back from the end.
    ASSERT_GE(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], kLoadLine);
    EXPECT_EQ(lines[1], "INFO : producer 1 init");
    EXPECT_EQ(lines[2], "INFO : producer 1 evaluation 1, scale 2, input: nothing");
    EXPECT_EQ(lines[3], "INFO : record: producer 1 after 1 evaluations, 8 bytes");
    EXPECT_THAT(run.out, HasSubstr("INFO : tokens: .|scene_test|4\n"));
    // Instances must be terminated before the plug-in is unloaded, so the producer's term line
    // stands second to last and the unload line last.
    EXPECT_EQ(lines[lines.size() - 2], "INFO : producer 1 term");
    EXPECT_EQ(lines.back(), "VERBOSE : Fixture is unloaded");
    EXPECT_EQ(ReadFile(folder + "/out/words.json"), "[[\"x\",\"y\"]]\n");

    // Options on the command line win over the graph file: frame 9 replaces the file's 4, and
    // scene "cli" replaces the name taken from the file.
    const HostRun overridden = RunHostProgram({"--plugin", FIXTURE_PLUGIN_PATH, "--scene", "cli", "--frame", "9",
                                               "--project-path", "/projects/p", "run", graph});
    EXPECT_EQ(overridden.exitCode, 0) << overridden.err;
    EXPECT_THAT(overridden.out, HasSubstr("INFO : tokens: /projects/p|cli|9\n"));
}

TEST(HostProgram, ACommandRunsWithItsArgumentsAsGiven) {
    // What follows the command name belongs to the command. "--frame" is also an option of the
    // program, and parsed as one it would lack its value; here it has to arrive as the second
    // argument.
    const HostRun run = RunHostProgram({"--plugin", FIXTURE_PLUGIN_PATH, "command", "FxEcho", "a b", "--frame"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(OutputLines(run.out), (std::vector<std::string>{kLoadLine, "INFO : FxEcho(\"a b\", \"--frame\")",
                                                               "WARNING : echo: 2 arguments", "INFO : echo 0: a b",
                                                               "INFO : echo 1: --frame",
                                                               "VERBOSE : Fixture is unloaded"}));
    // Options placed before the action still apply to a command: "[Scene] [Frame]" expands to "s
    // 5".
    const HostRun tokens = RunHostProgram({"--plugin", FIXTURE_PLUGIN_PATH, "--scene", "s", "--frame", "5",
                                           "command", "FxTokens", "[Scene] [Frame]"});
    EXPECT_THAT(tokens.out, HasSubstr("INFO : tokens: s 5\n"));
}

TEST(HostProgram, EveryErrorIsOneLineOnStandardErrorAndNoCrash) {
    const std::string folder = TemporaryFolder("cli-errors");
    const auto graph = [&](const std::string& name, const std::string& text) { return WriteFile(folder, name, text); };
    // The stray comma is on the second line of the text, which is the line the parser's message
    // has to name.
    const std::string syntax = graph("syntax.json", "{\n  \"nodes\": {,}\n}\n");
    const std::string unknownType = graph("type.json", R"({"nodes": {"x": {"type": "Fx_Nothing"}}})");
    const std::string unknownPort = graph("port.json", R"({"nodes": {"x": {"type": "Fx_Producer", "ports": {"Size": 1}}}})");
    const std::string wrongValue = graph("value.json", R"({"nodes": {"x": {"type": "Fx_Producer", "ports": {"Scale": "big"}}}})");
    const std::string badConnection = graph("connection.json", R"({"nodes": {"r": {"type": "Fx_Reader"}},
                                                                   "connections": [["r.Report", "r.Text"]]})");
    const std::string badMesh = graph("mesh.json", R"({"nodes": {"m": {"type": "mesh", "file": "none.obj"}}})");
    const std::string throwing = graph("throw.json", R"({"nodes": {"t": {"type": "Fx_Thrower"}},
                                                         "passes": [{"pull": ["t.out"]}]})");
    const std::string fixture = FIXTURE_PLUGIN_PATH;
    // Exit status 2 marks a mistake in the command line itself, status 1 a failure while loading
    // the plug-in or doing the work. The message is matched as a part of the error line, so the
    // wording around it may change.
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {{}, 2, "no action given"},
        {{"explode"}, 2, "unknown action \"explode\""},
        {{"run"}, 2, "run takes one graph file"},
        {{"nodes", "extra"}, 2, "nodes takes no operands"},
        {{"--frame", "abc", "nodes"}, 2, "--frame takes a number, not \"abc\""},
        {{"--bogus", "nodes"}, 2, "unknown option --bogus"},
        {{"--plugin"}, 2, "--plugin takes a value"},
        {{"--plugin", "/nonexistent/libNothing.so", "nodes"}, 1, "cannot load plug-in \"/nonexistent/libNothing.so\""},
        {{"--plugin", HALVARN_HOST_LIBRARY_PATH, "nodes"}, 1, "has no XSILoadPlugin"},
        {{"--plugin", FIXTURE_PLUGIN_WITHOUT_EVALUATE_PATH, "nodes"}, 1, "has no Fx_NoEvaluate_Evaluate"},
        {{"--plugin", fixture, "run", folder + "/none.json"}, 1, "cannot open"},
        {{"--plugin", fixture, "run", syntax}, 1, "JSON parse error at line 2"},
        {{"--plugin", fixture, "run", unknownType}, 1, "unknown node type \"Fx_Nothing\""},
        {{"--plugin", fixture, "run", unknownPort}, 1, "has no port \"Size\""},
        {{"--plugin", fixture, "run", wrongValue}, 1, "takes a float, not \"big\""},
        {{"--plugin", fixture, "run", badConnection}, 1, "cannot connect \"r.Report\" to \"r.Text\""},
        {{"--plugin", fixture, "run", badMesh}, 1, "none.obj"},
        {{"--plugin", fixture, "run", throwing}, 1, "Fx_Thrower_Evaluate let an exception escape: boom"},
        {{"--plugin", fixture, "command", "Nope"}, 1, "unknown command \"Nope\""},
    };
    for (const auto& c : cases) {
        const HostRun run = RunHostProgram(c.arguments);
        // Added to the failure output, since the rows share the same checks and could not be told
        // apart otherwise.
        const std::string shown = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << shown << run.err;
        EXPECT_THAT(run.err, StartsWith("halvarn-host: error: ")) << shown;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << shown;
        // One newline in total means the message is a single line, also where it quotes a parser
        // error or an exception text.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << run.err;
    }
}

/// Nesting that would take the stack of anything that walks it recursively, and a value too wide
/// to quote in full: each is one short error line, exit status 1.
TEST(HostProgram, HostileGraphFilesAreRefusedInOneShortLine) {
    const std::string folder = TemporaryFolder("cli-hostile");
    // Gives balanced brackets: nested(2) is "[[]]".
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A list holding one list of 100001 strings. The last string is added apart from the loop so
    // that no comma trails and the text stays valid JSON.
    std::string wide = "[[";
    for (int i = 0; i < 100000; ++i) wide += "\"many\",";
    wide += "\"last\"]]";
    // Places raw JSON text as the value of a producer's Scale port. The four closing braces end
    // the ports, the node, the nodes and the graph.
    const auto portValue = [](const std::string& value) {
        return R"({"nodes": {"x": {"type": "Fx_Producer", "ports": {"Scale": )" + value + "}}}}";
    };
    // The unclosed row must report the depth and not a syntax error, so the limit has to act while
    // the text is being read, before its end is reached. The wide row is valid JSON and fails
    // later, on the port's type.
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"deep_graph.json", nested(200000), "values are nested more than 64 deep"},
        {"deep_port.json", portValue(nested(100000)), "values are nested more than 64 deep"},
        {"deep_unclosed.json", std::string(100000, '['), "values are nested more than 64 deep"},
        {"wide_port.json", portValue(wide), "takes a float, not [[\"many\",\"many\","},
    };
    for (const auto& c : cases) {
        const HostRun run = RunHostProgram({"--plugin", FIXTURE_PLUGIN_PATH, "run", WriteFile(folder, c.name, c.text)});
        EXPECT_EQ(run.exitCode, 1) << c.name << run.err;
        EXPECT_THAT(run.err, StartsWith("halvarn-host: error: ")) << c.name;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.name;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name;
        // The wide value alone is about 700000 characters, so this bound holds only if the message
        // cuts the quoted value short.
        EXPECT_LT(run.err.size(), 400u) << c.name;
    }
}

}  // namespace
}  // namespace halvarn::test
