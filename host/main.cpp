// halvarn-host: lists a plug-in's nodes, runs graph files and runs the plug-in's commands.
#include "host/runtime.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using halvarn::host::HostError;
using halvarn::host::Runtime;
using halvarn::host::Settings;

const char* const kUsage =
    "usage: halvarn-host [OPTIONS] nodes\n"
    "       halvarn-host [OPTIONS] run GRAPH.json\n"
    "       halvarn-host [OPTIONS] command NAME [ARGUMENT ...]\n"
    "\n"
    "  nodes            list the plug-in's nodes (node, name, display name, categories) and commands\n"
    "  run GRAPH.json   build the graph of the file, run its passes and print the log\n"
    "  command NAME     run the plug-in's command with the arguments as given and print the log\n"
    "\n"
    "options:\n"
    "  --plugin PATH        the plug-in library (default: ../lib/libBrisaline.so.1 beside this program)\n"
    "  --project-path DIR   the host's [Project Path] (default: the graph's \"host\", else the current folder)\n"
    "  --scene NAME         the host's [Scene] (default: the graph's \"host\", else the graph file's name)\n"
    "  --frame N            the current frame (default: the graph's \"host\", else 1)\n"
    "  --help               print this text\n";

/// Bad use of the command line (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The optional members tell an option that was not given from one that was, so a command line
// without --frame leaves the graph's frame alone. An empty plugin makes Run use the default path.
struct Options {
    bool help = false;
    std::string plugin;
    std::optional<std::string> projectPath, scene;
    std::optional<double> frame;
    std::string action;                 // "nodes", "run" or "command"
    std::vector<std::string> operands;  // what follows the action
};

// strtod stops at the first character it cannot use, so *end must be the end of the text: "12abc"
// is refused. Empty text would pass that test and has its own. "nan" and "inf" do parse, and
// isfinite refuses them.
double ParseFrame(const std::string& text) {
    char* end = nullptr;
    const double frame = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(frame)) throw UsageError("--frame takes a number, not \"" + text + "\"");
    return frame;
}

// Options may stand before or after the action, as in "run a.json --frame 5", except with command.
// The number of operands is checked after the loop, when they are all known.
Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // From here on even --frame belongs to the plug-in's command, so the host's own options
        // must come before the word command.
        if (options.action == "command") {  // a command's arguments are passed on as they are
            options.operands.push_back(argument);
            continue;
        }
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option or operand.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(argument + " takes a value");
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--plugin") {
            options.plugin = value();
        } else if (argument == "--project-path") {
            options.projectPath = value();
        } else if (argument == "--scene") {
            options.scene = value();
        } else if (argument == "--frame") {
            options.frame = ParseFrame(value());
        } else if (argument.size() > 1 && argument[0] == '-') {
            // A lone "-" does not come here: it counts as an action or an operand.
            throw UsageError("unknown option " + argument);
        } else if (options.action.empty()) {
            options.action = argument;
        } else {
            options.operands.push_back(argument);
        }
    }
    // Returns before the checks below, so --help works without an action.
    if (options.help) return options;
    if (options.action.empty()) throw UsageError("no action given (nodes, run or command)");
    if (options.action == "nodes" && !options.operands.empty()) throw UsageError("nodes takes no operands");
    if (options.action == "run" && options.operands.size() != 1) throw UsageError("run takes one graph file");
    if (options.action == "command" && options.operands.empty()) throw UsageError("command takes a command name");
    if (options.action != "nodes" && options.action != "run" && options.action != "command")
        throw UsageError("unknown action \"" + options.action + "\" (nodes, run or command)");
    return options;
}

/// libBrisaline.so.1 in the lib folder beside the program's bin folder.
std::string DefaultPluginPath() {
    std::error_code error;
    // On Linux this link leads to the running program, so the result depends neither on the
    // current folder nor on how the program was called.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw HostError("cannot find this program's folder (" + error.message() + "); give --plugin");
    // For /opt/h/bin/halvarn-host, the two parent steps give /opt/h and the result is
    // /opt/h/lib/libBrisaline.so.1.
    return (program.parent_path().parent_path() / "lib" / "libBrisaline.so.1").string();
}

int ListNodes(Runtime& runtime) {
    for (const auto& node : runtime.Nodes())
        std::printf("node\t%s\t%s\t%s\n", node.name.c_str(), node.displayName.c_str(), node.categories.c_str());
    for (const std::string& command : runtime.Commands()) std::printf("command\t%s\n", command.c_str());
    return 0;
}

/// The command line's host values take the place of the graph file's.
void OverrideHostSettings(const Options& options, nlohmann::ordered_json& graph) {
    // A graph or "host" of the wrong type is left as it is, so that Runtime::RunGraph reports it
    // in its own words.
    if (!graph.is_object() || (graph.contains("host") && !graph["host"].is_object())) return;
    nlohmann::ordered_json& host = graph["host"];
    // Made absolute from the current folder, because ApplyHostSettings takes the path together
    // with the graph file's folder.
    if (options.projectPath) host["projectPath"] = std::filesystem::absolute(*options.projectPath).string();
    if (options.scene) host["scene"] = *options.scene;
    if (options.frame) host["frame"] = *options.frame;
    // The operator[] above adds a null "host" when there was none. Left in place, it would fail
    // the check that "host" is an object.
    if (host.empty()) graph.erase("host");
}

// Settles the host values from weakest to strongest: the file's own name, the graph's "host", the
// command line. The graph is read before the plug-in is loaded, so a bad file is reported first.
int RunGraph(const Options& options, Settings settings) {
    const std::string& path = options.operands[0];
    nlohmann::ordered_json graph = Runtime::ReadGraphFile(path);
    const std::filesystem::path file(path);
    // "shots/a.json" gives the folder "shots" and the scene "a"; a bare "a.json" gives the folder
    // ".".
    settings.baseFolder = file.has_parent_path() ? file.parent_path().string() : ".";
    // This replaces a --scene value that Run stored. The value comes back through the graph's
    // "host", which OverrideHostSettings fills in next.
    settings.scene = file.stem().string();
    OverrideHostSettings(options, graph);

    Runtime runtime(settings);
    runtime.LoadPlugin(options.plugin);
    runtime.RunGraph(graph);
    runtime.UnloadPlugin();  // Term of every node, then XSIUnloadPlugin
    return 0;
}

int RunCommand(const Options& options, const Settings& settings) {
    Runtime runtime(settings);
    runtime.LoadPlugin(options.plugin);
    // ParseOptions has made sure of at least one operand, the command's name, so begin() + 1 is
    // valid; without arguments the list is empty.
    const std::vector<std::string> arguments(options.operands.begin() + 1, options.operands.end());
    runtime.RunCommand(options.operands[0], arguments);
    runtime.UnloadPlugin();
    return 0;
}

int Run(int argc, char** argv) {
    Options options = ParseOptions(argc, argv);
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.plugin.empty()) options.plugin = DefaultPluginPath();
    // Listing uses a runtime with default settings, so --scene, --frame and --project-path have no
    // effect on it.
    if (options.action == "nodes") {
        Runtime runtime;
        runtime.LoadPlugin(options.plugin);
        return ListNodes(runtime);
    }
    Settings settings;
    settings.echoLog = true;
    if (options.projectPath) settings.projectPath = *options.projectPath;
    if (options.scene) settings.scene = *options.scene;
    if (options.frame) settings.frame = *options.frame;
    return options.action == "run" ? RunGraph(options, settings) : RunCommand(options, settings);
}

/// Blocks of a mebibyte and more are mapped on their own and so go back to the system when freed.
/// Without a fixed threshold glibc raises it after each such block is freed, so that a node's large
/// arrays, freed on worker threads, stay in those threads' heaps where the next node cannot reuse
/// them, and the host's peak grows past what its nodes hold at once. Set once, it costs no
/// evaluation anything; smaller blocks (the grids' nodes) keep coming from the heaps.
void SetUpAllocator() {
    constexpr int kOwnMappingBytes = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void PrintError(std::string message) {
    // Keeps the error on one line, whatever text the exception carries.
    std::replace(message.begin(), message.end(), '\n', ' ');
    // Flushed first so that log lines already printed come before the error when both streams go
    // to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "halvarn-host: error: %s\n", message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    SetUpAllocator();
    try {
        return Run(argc, argv);
    } catch (const UsageError& error) {
        PrintError(std::string(error.what()) + " (see halvarn-host --help)");
        return 2;
    } catch (const std::exception& error) {
        PrintError(error.what());
    } catch (...) {
        PrintError("unexpected failure");
    }
    return 1;
}
