// The stand-in host through its runtime, with the tests' own fixture plug-in: loading and
// registration, values of every port kind, per-point contexts, records passed by address,
// evaluation passes, mesh nodes, commands, the log and graph files.
#include "support/host_fixture.h"
#include "support/plugin_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace halvarn::test {
namespace {

using host::HostError;
using host::PortData;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Keeps the message texts and drops the severities, for tests that compare what was logged and in
// which order.
std::vector<std::string> Texts(const std::vector<LogLine>& log) {
    std::vector<std::string> texts;
    for (const LogLine& line : log) texts.push_back(line.text);
    return texts;
}

/// The text of the HostError that the call throws ("" when it throws none).
template <class Call>
std::string ErrorOf(Call&& call) {
    // Catches HostError alone. An exception of another type passes through and fails the test, so
    // a plug-in or library exception that leaks out of the runtime is not mistaken for a proper
    // error.
    try {
        call();
    } catch (const HostError& error) {
        return error.what();
    }
    return "";
}

std::vector<float> Floats(const PortData& data) {
    // Reads the raw bytes of a port as floats, four bytes each, so one 3D vector gives three
    // entries. The byte count has to be a multiple of four, because all bytes are copied into a
    // vector sized in whole floats.
    std::vector<float> floats(data.bytes.size() / sizeof(float));
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!floats.empty()) std::memcpy(floats.data(), data.bytes.data(), data.bytes.size());
    return floats;
}

std::vector<int32_t> Integers(const PortData& data) {
    // The same reading as Floats, for 32-bit integers. The caller has to know the port's type, as
    // the bytes are not checked against it.
    std::vector<int32_t> integers(data.bytes.size() / sizeof(int32_t));
    if (!integers.empty()) std::memcpy(integers.data(), data.bytes.data(), data.bytes.size());
    return integers;
}

// ---------------------------------------------------------------------------------------------
// Values of the object interface

TEST(HostValues, TextOfValuesFollowsPrintfG) {
    // Floating-point numbers get six significant digits, so 123456789.0 becomes 1.23457e+08 and
    // the float nearest to 0.015 still prints as 0.015. Integers are written in full, as 2 to the
    // power of 40 shows, and an empty value gives empty text.
    const struct {
        XSI::CValue value;
        const char* text;
    } cases[] = {
        {XSI::CValue(0.015f), "0.015"},
        {XSI::CValue(1e-5), "1e-05"},
        {XSI::CValue(123456789.0), "1.23457e+08"},
        {XSI::CValue(int32_t(-7)), "-7"},
        {XSI::CValue(int64_t(1) << 40), "1099511627776"},
        {XSI::CValue(true), "true"},
        {XSI::CValue(false), "false"},
        {XSI::CValue(), ""},
        {XSI::CValue(L"gr\u00fc\u00dfe"), "gr\u00fc\u00dfe"},
    };
    for (const auto& c : cases) EXPECT_STREQ(XSI::CString(c.value).GetAsciiString(), c.text);
}

TEST(HostValues, EqualityNeedsTheSameTypeAndValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(XSI::CValue(1.5f), XSI::CValue(1.5f));
    EXPECT_NE(XSI::CValue(1.5f), XSI::CValue(1.5));  // float and double
    // NaN differs from itself, so floats must be compared as numbers; comparing their bytes would
    // call these two equal.
    EXPECT_NE(XSI::CValue(nan), XSI::CValue(nan));
    EXPECT_EQ(XSI::CValue(), XSI::CValue());
    // Both strings hold the same text but are built from wide and from narrow characters, so
    // equality must go by content.
    EXPECT_EQ(XSI::CValue(L"a"), XSI::CValue(XSI::CString("a")));
    EXPECT_NE(XSI::CValue(L"a"), XSI::CValue(L"b"));
    EXPECT_EQ(XSI::CValue(XSI::MATH::CVector3f(1, 2, 3)), XSI::CValue(XSI::MATH::CVector3f(1, 2, 3)));
    EXPECT_NE(XSI::CValue(XSI::MATH::CVector3f(1, 2, 3)), XSI::CValue(XSI::MATH::CVector3f(1, 2, 4)));
    EXPECT_NE(XSI::CValue(int32_t(1)), XSI::CValue(true));
}

TEST(HostValues, NumbersConvertToNumbersAndAnythingElseToZero) {
    // Conversion to an integer cuts the fraction, turns NaN into 0 and clamps what is too large,
    // so 1e30 gives the largest int32_t. A plain cast would be undefined for the last two.
    EXPECT_EQ(static_cast<int32_t>(XSI::CValue(2.9)), 2);
    EXPECT_EQ(static_cast<int32_t>(XSI::CValue(std::nan(""))), 0);
    EXPECT_EQ(static_cast<int32_t>(XSI::CValue(1e30)), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(static_cast<float>(XSI::CValue(int32_t(3))), 3.f);
    // Text is not parsed, not even "true", and a single number is not spread over the components
    // of a vector: both give the zero value of the target type.
    EXPECT_FALSE(static_cast<bool>(XSI::CValue(L"true")));
    EXPECT_EQ(static_cast<XSI::MATH::CVector3f>(XSI::CValue(1.0)), XSI::MATH::CVector3f());
    XSI::CValueArray array;
    array.Add(XSI::CValue(L"x"));
    EXPECT_EQ(static_cast<XSI::CValueArray>(XSI::CValue(array)).GetCount(), 1);
}

TEST(HostValues, StringsAreUtf8BothWays) {
    // Nine characters: five letters, two spaces and two symbols. The last symbol lies beyond
    // U+FFFF, so the count relies on a wchar_t wide enough for a whole code point.
    const char* text = "gr\u00fc\u00dfe \u2603 \U0001D11E";
    const XSI::CString string(text);
    EXPECT_EQ(string.Length(), 9u);  // one wide character per code point
    EXPECT_STREQ(string.GetAsciiString(), text);
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the \xff escape. The invalid byte becomes U+FFFD and the characters around it survive.
    EXPECT_EQ(XSI::CString("a\xff" "b").Wide(), L"a\uFFFDb");  // a stray byte
    // The second argument limits how many characters are taken.
    EXPECT_EQ(XSI::CString(L"abc", 2).Wide(), L"ab");
}

TEST(HostValues, AssertSucceededReportsOnlyFailures) {
    ::testing::internal::CaptureStderr();
    XSI::CStatus(XSI::CStatus::OK).AssertSucceeded(L"fine");
    XSI::CStatus(XSI::CStatus::Fail).AssertSucceeded(L"AddInputPort");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Two calls but one newline: the successful status printed nothing, and the failed one printed
    // a single line with its code and the label passed in.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr("0x80004005"));
    EXPECT_THAT(err, HasSubstr("AddInputPort"));
}

// ---------------------------------------------------------------------------------------------
// Loading and registration

TEST(HostLoading, RegistrationIsRecorded) {
    // Built by hand and not through FixtureRuntime, because the log of the load itself is under
    // test here.
    auto runtime = std::make_unique<Runtime>();
    runtime->LoadPlugin(FIXTURE_PLUGIN_PATH);
    // The literals join into one log line in which the plug-in reports how its own registration
    // attempts ended. The refused ones return a failing status and do not stop the load.
    EXPECT_EQ(Texts(runtime->TakeLog()),
              std::vector<std::string>{"definition: first ok, duplicate id fail, undeclared group fail, "
                                       "undefined custom type fail, duplicate group fail"});
    EXPECT_EQ(runtime->PluginName(), "Fixture");
    EXPECT_EQ(runtime->Commands(), (std::vector<std::string>{"FxEcho", "FxTokens"}));
    std::vector<std::string> names;
    for (const auto& node : runtime->Nodes()) names.push_back(node.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Fx_Producer", "Fx_Reader", "Fx_Thrower"}));
    EXPECT_EQ(runtime->FindNode("Fx_Refused"), nullptr);  // created, never registered

    const host::NodeDef* reader = runtime->FindNode("Fx_Reader");
    // Stops the test before the pointer is used. The port count below is asserted for the same
    // reason, since later checks index into the list.
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->displayName, "Fx Reader");
    EXPECT_EQ(reader->categories, "Fixture|Reading");
    EXPECT_EQ(reader->threadingModel, 1);
    EXPECT_EQ(std::vector<int>(reader->color, reader->color + 3), (std::vector<int>{10, 20, 30}));
    ASSERT_EQ(reader->ports.size(), 19u);
    const host::PortDef& record = reader->ports[0];
    EXPECT_EQ(record.scriptName, "inRecord");
    EXPECT_EQ(record.dataType, XSI::siICENodeDataCustomType);
    EXPECT_EQ(record.customTypes, std::vector<std::string>{"FxRecord"});
    const host::PortDef& any = reader->ports[4];
    // A set of types, one bit each: 0x20017 is 131072 + 16 + 4 + 2 + 1, which stands for string,
    // 3D vector, float, integer and boolean. Set picks one of them. The value in decimal, 131095,
    // is what the reader reports while the port is unset.
    EXPECT_EQ(any.dataType, 0x20017u);
    EXPECT_EQ(any.typeConstraint, 400u);
    EXPECT_EQ(any.group, 100u);
    EXPECT_EQ(reader->ports[9].defaultValue, XSI::CValue(int32_t(7)));
    // Outputs sit in the same list as inputs and are told apart by this flag.
    EXPECT_FALSE(reader->ports[12].input);
    EXPECT_EQ(reader->ports[12].id, 200u);
}

TEST(HostLoading, LoadFailuresAreOneLineAndLeaveTheRuntimeUsable) {
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/nonexistent/libNothing.so", "cannot load plug-in \"/nonexistent/libNothing.so\""},
        {HALVARN_HOST_LIBRARY_PATH, "has no XSILoadPlugin"},
        {FIXTURE_PLUGIN_WITHOUT_EVALUATE_PATH, "has no Fx_NoEvaluate_Evaluate for its node \"Fx_NoEvaluate\""},
    };
    for (const auto& c : cases) {
        // A fresh runtime for each row takes the failed load first and the working plug-in
        // afterwards, which shows that nothing of the failed one stays behind.
        Runtime runtime;
        const std::string error = ErrorOf([&] { runtime.LoadPlugin(c.path); });
        EXPECT_THAT(error, HasSubstr(c.message));
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // In the last row the plug-in names a node before its missing callback is noticed, so a
        // failed load must leave no half-registered types.
        EXPECT_TRUE(runtime.Nodes().empty());
        runtime.LoadPlugin(FIXTURE_PLUGIN_PATH);
        EXPECT_EQ(runtime.Nodes().size(), 3u);
    }
    Runtime runtime;
    runtime.LoadPlugin(FIXTURE_PLUGIN_PATH);
    // A runtime holds one plug-in at a time; loading the same one again is an error and not a
    // silent repeat.
    EXPECT_THAT(ErrorOf([&] { runtime.LoadPlugin(FIXTURE_PLUGIN_PATH); }), HasSubstr("loaded already"));
}

TEST(HostLoading, UnloadTermsEveryInstanceThenCallsUnload) {
    auto runtime = FixtureRuntime();
    runtime->AddNode("a", "Fx_Producer");
    runtime->AddNode("r", "Fx_Reader");  // no Term callback
    runtime->AddNode("b", "Fx_Producer");
    // Two lines for three nodes, as the reader logs nothing on creation. They are kept because
    // they carry the producers' numbers, which this test does not assume.
    const auto inits = Texts(runtime->TakeLog());
    ASSERT_EQ(inits.size(), 2u);
    runtime->UnloadPlugin();
    const auto log = runtime->TakeLog();
    ASSERT_EQ(log.size(), 3u);
    // Cuts the four letters of "init" and puts "term" in their place, so "producer 1 init" becomes
    // "producer 1 term". The instances end in the order they were created, and the unload line
    // follows.
    EXPECT_EQ(log[0].text, inits[0].substr(0, inits[0].size() - 4) + "term");
    EXPECT_EQ(log[1].text, inits[1].substr(0, inits[1].size() - 4) + "term");
    EXPECT_EQ(log[2].text, "Fixture is unloaded");
    EXPECT_EQ(log[2].severity, XSI::siVerboseMsg);
    EXPECT_TRUE(runtime->Nodes().empty());
    // A second unload finds nothing loaded and must do nothing.
    EXPECT_NO_THROW(runtime->UnloadPlugin());
}

TEST(HostLog, LinesGoToTheCurrentRuntimeOrToStandardError) {
    {
        // The runtime lives in a block of its own so that it is gone before the last part of the
        // test, which needs a time without a current runtime.
        host::Settings settings;
        settings.echoLog = true;
        ::testing::internal::CaptureStdout();
        auto runtime = FixtureRuntime(settings);
        runtime->RunCommand("FxEcho", {"x"});
        runtime->Append(XSI::siErrorMsg, "by hand");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "INFO : definition: first ok, duplicate id fail, undeclared group fail, undefined custom type "
                  "fail, duplicate group fail\nINFO : FxEcho(\"x\")\nWARNING : echo: 1 arguments\nINFO : echo 0: x\n"
                  "ERROR : by hand\n");
        // Four lines: the logged call, the two lines of the command and the one added by hand. The
        // load line was echoed as well but is no longer in the log, because FixtureRuntime hands
        // the runtime over with that line taken.
        EXPECT_EQ(runtime->Log().size(), 4u);
    }
    ::testing::internal::CaptureStderr();
    // With no runtime to receive it, the message goes to standard error with the same severity
    // prefix.
    XSI::Application().LogMessage(L"nobody listens", XSI::siFatalMsg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "FATAL : nobody listens\n");
    EXPECT_EQ(host::SeverityName(XSI::siVerboseMsg), "VERBOSE");
}

// ---------------------------------------------------------------------------------------------
// Port values

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Also called from inside loops to give each row a new runtime. The new one is built
        // before the assignment destroys the old one, so two runtimes exist for a moment.
        runtime = FixtureRuntime();
        runtime->AddNode("r", "Fx_Reader");
    }
    std::vector<LogLine> Report() {
        // Empties the log, then pulls the output whose evaluation makes the reader log what it
        // sees on its inputs. What comes back therefore belongs to this one pass.
        runtime->TakeLog();
        runtime->Pull({"r.Report"});
        return runtime->TakeLog();
    }
    // Pulls again on each call, so it shows the state after the latest Set or Connect and not an
    // earlier report.
    std::string Seen(const std::string& prefix) { return LineStartingWith(Report(), prefix); }
    std::unique_ptr<Runtime> runtime;
};

TEST_F(ReaderTest, UnsetPortsReadTheirDefaults) {
    // A per-point port that nobody set reads as one constant element. The union ports still report
    // the full set of types, 131095, because no value has narrowed it, and the reader leaves them
    // unread.
    EXPECT_EQ(Texts(Report()), (std::vector<std::string>{
                                   "record: nothing, 0 bytes",
                                   "float: 0.25, flag: 1",
                                   "vector: 0 0 0",
                                   "text: abc (1)",
                                   "any: 131095 unread, partner: 131095 unread",
                                   "float read as integer: 0 elements",
                                   "matrix: 0 0",
                                   "points: 1 constant 1, index set 1, context 1, last 0 0 0",
                                   "radii: 1 constant 1, first 0.5, last 0.5",
                                   "mesh: type 0, 0 parts, 0 points, 0 triangles, translation 0 0 0",
                                   "counts: structure 1, value 7",
                                   "tokens: .|untitled|1",
                               }));
    EXPECT_EQ(Floats(runtime->Output("r.Report")), std::vector<float>{0.5f});
}

TEST_F(ReaderTest, ValuesAreReadAsThePortsTypes) {
    // JSON has no NaN or infinity, so these are written as text in the form with "type" and
    // "value". A list holding one list is an array for Counts, while a bare number is a single
    // value. The matrix keeps its translation in the last row, where the 5 stands.
    const struct {
        const char* port;
        json value;
        const char* line;
    } cases[] = {
        {"Float", 3, "float: 3, flag: 1"},  // an integer into a float port
        {"Float", {{"type", "float"}, {"value", "nan"}}, "float: nan, flag: 1"},
        {"Float", {{"type", "float"}, {"value", "-inf"}}, "float: -inf, flag: 1"},
        {"Flag", false, "float: 0.25, flag: 0"},
        {"Vector", {1.5, -2, 3}, "vector: 1.5 -2 3"},
        {"Text", "gr\u00fc\u00dfe", "text: gr\u00fc\u00dfe (1)"},
        {"Text", "", "text:  (1)"},
        {"Matrix", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 5, 0, 1}}, "matrix: 1 5"},
        {"Counts", 4, "counts: structure 1, value 4"},
        {"Counts", json::array({json::array({1, 2, 3})}), "counts: structure 2, 1 arrays: [1 2 3]"},
        {"Counts", json::array({json::array()}), "counts: structure 2, 1 arrays: []"},
    };
    for (const auto& c : cases) {
        // Starts over, because a value set by one row would otherwise show in the report of the
        // next.
        SetUp();
        runtime->Set(std::string("r.") + c.port, c.value);
        const std::string line = c.line;
        // The prefix to look for is cut from the expected line itself, up to and including the
        // first colon: "float: 3, flag: 1" searches for "float:".
        EXPECT_EQ(Seen(line.substr(0, line.find(':') + 1)), line) << c.value;
    }
}

TEST_F(ReaderTest, UnionPortsTakeTheTypeSetAndTheirPartnerFollows) {
    // The first number after each name is the type the port resolved to: 1 boolean, 2 integer, 4
    // float, 16 vector, 131072 string. The partner is left unset, so it takes that type with a
    // zero or empty value. In the last row the explicit type makes 2 a float, where the bare 2 of
    // the first row is an integer.
    const struct {
        json value;
        const char* line;
    } cases[] = {
        {2, "any: 2 2, partner: 2 0"},
        {1.5, "any: 4 1.5, partner: 4 0"},
        {true, "any: 1 1, partner: 1 0"},
        {{1, 2, 3}, "any: 16 1 2 3, partner: 16 0 0 0"},
        {"x", "any: 131072 x, partner: 131072 "},
        {{{"type", "float"}, {"value", 2}}, "any: 4 2, partner: 4 0"},
    };
    for (const auto& c : cases) {
        SetUp();
        runtime->Set("r.Any", c.value);
        EXPECT_EQ(Seen("any:"), c.line) << c.value;
    }

    // An output constrained with them resolves to the same type.
    runtime->Set("r.Any", "copied");
    runtime->Pull({"r.SameAsAny"});
    // Text is kept in strings and not in bytes, so the size is checked before the first element is
    // read.
    ASSERT_EQ(runtime->Output("r.SameAsAny").strings.size(), 1u);
    EXPECT_EQ(runtime->Output("r.SameAsAny").strings[0], L"copied");
    runtime->Set("r.Any", 1.5);
    runtime->Pull({"r.SameAsAny"});
    // The type is resolved anew for the next pull, so the same output now holds a float. The
    // fixture adds one to it, 1.5 + 1 = 2.5, where it copied the string unchanged.
    EXPECT_EQ(Floats(runtime->Output("r.SameAsAny")), std::vector<float>{2.5f});
}

TEST_F(ReaderTest, PartnersOfDifferentTypesAreAnError) {
    runtime->Set("r.Any", 1);
    // Neither value is wrong on its own port, so both calls succeed. The conflict shows when the
    // pull resolves the two ports together.
    runtime->Set("r.Partner", "s");
    EXPECT_EQ(ErrorOf([&] { runtime->Pull({"r.Report"}); }),
              "ports \"r.Any\" (integer) and \"r.Partner\" (string) share a type constraint but resolve to "
              "different types");
}

TEST_F(ReaderTest, WrongValuesNameThePortAndWhatItTakes) {
    // Set converts little: an integer may go into a float port, but 1 is no boolean and 2.5 no
    // integer. 3000000000 is refused because it exceeds 2147483647, the largest 32-bit integer.
    // Names are checked as well: the node, the port, its direction and the "node.port" form.
    const struct {
        const char* port;
        json value;
        const char* message;
    } cases[] = {
        {"r.Float", "abc", "port \"r.Float\" takes a float, not \"abc\""},
        {"r.Vector", {1, 2}, "port \"r.Vector\" takes a 3D vector [x, y, z], not [1,2]"},
        {"r.Flag", 1, "port \"r.Flag\" takes a boolean, not 1"},
        {"r.Counts", 2.5, "port \"r.Counts\" takes an integer, or a list holding one list (an array), not 2.5"},
        {"r.Counts", 3000000000LL, "takes an integer"},
        {"r.Counts", {{1}, {2}}, "port \"r.Counts\" takes one array (a list holding one list), not 2 of them"},
        {"r.Any", {1, 2}, "takes a boolean, an integer, a float, a 3D vector [x, y, z] or a string, not [1,2]"},
        {"r.Points", {{1, 2, 3}, {4, 5}}, "takes a 3D vector [x, y, z], or a list of them (one per point)"},
        {"r.Mesh", 1, "port \"r.Mesh\" takes a connection, not a value"},
        {"r.inRecord", 1, "port \"r.inRecord\" takes a connection, not a value"},
        {"r.Float", {{"type", "integer"}, {"value", 1}}, "takes a float, not an integer"},
        {"r.Float", {{"type", "floot"}, {"value", 1}}, "unknown type \"floot\""},
        {"r.Float", {{"type", "float"}, {"value", "many"}}, "takes a float, not \"many\""},
        {"r.Report", 1, "\"r.Report\" is an output, not an input"},
        {"r.Nope", 1, "node \"r\" (Fx_Reader) has no port \"Nope\""},
        {"q.Float", 1, "unknown node \"q\""},
        {"Float", 1, "\"Float\" is not a port"},
    };
    for (const auto& c : cases) {
        const std::string error = ErrorOf([&] { runtime->Set(c.port, c.value); });
        EXPECT_THAT(error, HasSubstr(c.message)) << c.value;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // A refused value must leave the port as it was, so the float still reads its default.
    EXPECT_EQ(Seen("float:"), "float: 0.25, flag: 1");  // nothing was set
}

TEST_F(ReaderTest, ArraysAndStringsOfOutputs) {
    runtime->Set("r.Counts", json::array({json::array({1, 2, 3})}));
    runtime->Set("r.Text", "a bc d");
    runtime->Pull({"r.Lists", "r.Words"});
    const PortData& lists = runtime->Output("r.Lists");
    EXPECT_EQ(lists.structure, XSI::siICENodeStructureArray);  // follows Counts, its structure partner
    ASSERT_EQ(lists.subArrays.size(), 1u);
    // The inner list is stored as a sub-array of the single element, which is why the values are
    // read from subArrays[0] and not from the port's own bytes.
    EXPECT_EQ(Integers(lists.subArrays[0]), (std::vector<int32_t>{1, 2, 3}));
    const PortData& words = runtime->Output("r.Words");
    ASSERT_EQ(words.subArrays.size(), 1u);
    EXPECT_EQ(words.subArrays[0].strings, (std::vector<std::wstring>{L"a", L"bc", L"d"}));

    runtime->Set("r.Counts", 4);
    runtime->Pull({"r.Lists"});
    // The structure is resolved again once Counts holds a plain number, so the output goes back
    // from an array to a single value.
    EXPECT_EQ(runtime->Output("r.Lists").structure, XSI::siICENodeStructureSingle);
    EXPECT_EQ(Integers(runtime->Output("r.Lists")), std::vector<int32_t>{4});
}

// ---------------------------------------------------------------------------------------------
// Per-point data

TEST_F(ReaderTest, PerPointPortsShareTheirContext) {
    const json three = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    // Ports in one context share one element count. A single value, or a list of one, is a
    // constant that takes the count of the others: the point [1, 2, 3] counts 4 beside four radii,
    // and {4} counts 3 beside three points. An empty list makes the count 0, also for the constant
    // radii. A null radii entry leaves that port unset.
    const struct {
        json points, radii;
        const char* pointsLine;
        const char* radiiLine;
    } cases[] = {
        {three, nullptr, "points: 3 constant 0, index set 3, context 2, last 7 8 9",
         "radii: 3 constant 1, first 0.5, last 0.5"},
        {three, {1, 2, 3}, "points: 3 constant 0, index set 3, context 2, last 7 8 9",
         "radii: 3 constant 0, first 1, last 3"},
        {three, {4}, "points: 3 constant 0, index set 3, context 2, last 7 8 9", "radii: 3 constant 1, first 4, last 4"},
        {{1, 2, 3}, {1, 2, 3, 4}, "points: 4 constant 1, index set 4, context 2, last 1 2 3",
         "radii: 4 constant 0, first 1, last 4"},
        {json::array(), nullptr, "points: 0 constant 0, index set 0, context 2, last 0 0 0",
         "radii: 0 constant 1, first 0, last 0"},
    };
    for (const auto& c : cases) {
        SetUp();
        runtime->Set("r.Points", c.points);
        if (!c.radii.is_null()) runtime->Set("r.Radii", c.radii);
        const auto log = Report();
        EXPECT_EQ(LineStartingWith(log, "points:"), c.pointsLine) << c.points;
        EXPECT_EQ(LineStartingWith(log, "radii:"), c.radiiLine) << c.radii;
    }

    // Replaces the empty list left by the last row. The fixture adds one to each component, so [1,
    // 2, 3] comes out as [2, 3, 4].
    runtime->Set("r.Points", three);
    runtime->Pull({"r.Moved"});
    const PortData& moved = runtime->Output("r.Moved");
    // The count is in points, while the bytes hold three floats for each of them.
    EXPECT_EQ(moved.count, 3u);
    EXPECT_EQ(Floats(moved), (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ReaderTest, ListsOfDifferentLengthsInOneContextAreAnError) {
    runtime->Set("r.Points", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // A list of one would pass as a constant, so the rows use two elements and none. The empty
    // list must be refused beside three points, not taken for an unset port.
    for (const json& radii : {json{1, 2}, json::array()}) {
        runtime->Set("r.Radii", radii);
        // The error comes from the pull and not from Set, since lengths can be compared only when
        // both ports have their values. The expected text is put together from the size of the
        // row, 2 or 0.
        EXPECT_THAT(ErrorOf([&] { runtime->Pull({"r.Report"}); }),
                    HasSubstr("ports \"r.Points\" (3 elements) and \"r.Radii\" (" + std::to_string(radii.size()) +
                              " elements) share a context but differ in size"));
    }
}

TEST_F(ReaderTest, PerPointValuesFromAPointFile) {
    const std::string folder = TemporaryFolder("points");
    // Both points differ in each attribute, so the "last" value in the report shows which column
    // was read: position 1 2 3, radius 0.25, velocity 0 1 0.
    WriteFile(folder, "cloud.ply",
              "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
              "property float radius\nproperty float vx\nproperty float vy\nproperty float vz\nend_header\n"
              "0 0 0 0.5 1 0 0\n1 2 3 0.25 0 1 0\n");
    // The same positions in a format without radii, for the refusal below.
    WriteFile(folder, "cloud.obj", "v 0 0 0\nv 1 2 3\n");
    // Relative file names in port values are resolved against this folder. The velocity value
    // further down gives the full path instead, which must work as well.
    runtime->HostSettings().baseFolder = folder;

    runtime->Set("r.Points", {{"file", "cloud.ply"}, {"attribute", "position"}});
    runtime->Set("r.Radii", {{"file", "cloud.ply"}, {"attribute", "radius"}});
    auto log = Report();
    EXPECT_EQ(LineStartingWith(log, "points:"), "points: 2 constant 0, index set 2, context 2, last 1 2 3");
    EXPECT_EQ(LineStartingWith(log, "radii:"), "radii: 2 constant 0, first 0.5, last 0.25");
    runtime->Set("r.Points", {{"file", folder + "/cloud.ply"}, {"attribute", "velocity"}});
    EXPECT_EQ(Seen("points:"), "points: 2 constant 0, index set 2, context 2, last 0 1 0");

    // Four ways to fail: the file lacks the attribute, the attribute name is unknown, the file
    // does not exist, and the description has a key that is not understood.
    const struct {
        json value;
        const char* message;
    } refused[] = {
        {{{"file", "cloud.obj"}, {"attribute", "radius"}}, "has no radius attribute"},
        {{{"file", "cloud.ply"}, {"attribute", "colour"}}, "it takes \"position\", \"radius\" or \"velocity\""},
        {{{"file", "missing.ply"}, {"attribute", "radius"}}, "missing.ply"},
        {{{"file", "cloud.ply"}, {"attribute", "radius"}, {"scale", 2}}, "unknown key \"scale\""},
    };
    for (const auto& c : refused) EXPECT_THAT(ErrorOf([&] { runtime->Set("r.Radii", c.value); }), HasSubstr(c.message));
    // An attribute must also fit the port: a radius is one float and cannot fill a vector port,
    // and a port with one value for the whole node takes no list from a file.
    EXPECT_THAT(ErrorOf([&] { runtime->Set("r.Points", {{"file", "cloud.ply"}, {"attribute", "radius"}}); }),
                HasSubstr("not the radius of a point file"));
    EXPECT_THAT(ErrorOf([&] { runtime->Set("r.Float", {{"file", "cloud.ply"}, {"attribute", "radius"}}); }),
                HasSubstr("takes no per-point values"));
}

// ---------------------------------------------------------------------------------------------
// Records, passes and cycles

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override { runtime = FixtureRuntime(); }
    /// The id a producer's Init line gives it.
    std::string AddProducer(const std::string& name) {
        // Also empties the log, so the init lines do not turn up in the logs the tests compare
        // later. The log has to be empty beforehand, because the first line is taken to be this
        // producer's.
        runtime->AddNode(name, "Fx_Producer");
        const std::string line = Texts(runtime->TakeLog()).at(0);  // "producer N init"
        // Drops the five characters of " init", so "producer 3 init" gives "producer 3", the
        // beginning of the later lines of that instance.
        return line.substr(0, line.size() - 5);
    }
    std::unique_ptr<Runtime> runtime;
};

TEST_F(RecordTest, ARecordTravelsAsItsAddressAndEachOutputIsEvaluatedOncePerPass) {
    const std::string producer = AddProducer("p");
    runtime->AddNode("r", "Fx_Reader");
    runtime->Connect("p.record", "r.inRecord");
    // The producer's record is wanted by the reader and by the pull itself, yet the count below
    // must be one: within a pass, an output that was evaluated is reused.
    runtime->Pull({"r.Report", "r.outRecord", "p.record"});
    const auto log = Texts(runtime->TakeLog());
    EXPECT_EQ(std::count(log.begin(), log.end(), producer + " evaluation 1, scale 2, input: nothing"), 1);
    // TakeLog has moved the lines out, so nothing is left to find in the runtime's own log.
    EXPECT_EQ(LineStartingWith(runtime->Log(), "record:"), "");
    EXPECT_NE(std::find(log.begin(), log.end(), "record: " + producer + " after 1 evaluations, 8 bytes"), log.end());
    ASSERT_NE(runtime->OutputAddress("p.record"), nullptr);
    // Passing a record through copies the pointer and not the record, so both outputs hold the
    // same address. That also explains the "8 bytes" in the log: the size of a pointer on a 64-bit
    // platform.
    EXPECT_EQ(runtime->OutputAddress("r.outRecord"), runtime->OutputAddress("p.record"));  // copied input

    runtime->Set("p.Scale", 5);
    runtime->Pull({"r.Report"});
    // The next pull is a new pass and evaluates again. The producer keeps its state between
    // passes, so its counter goes on to 2.
    EXPECT_EQ(Texts(runtime->TakeLog()).at(0), producer + " evaluation 2, scale 5, input: nothing");

    runtime->Disconnect("r.inRecord");
    runtime->Pull({"r.outRecord"});
    const PortData& unconnected = runtime->Output("r.outRecord");
    ASSERT_EQ(unconnected.blobs.size(), 1u);  // no data: one element without bytes
    EXPECT_TRUE(unconnected.blobs[0].empty());
    EXPECT_EQ(runtime->OutputAddress("r.outRecord"), nullptr);
}

TEST_F(RecordTest, ANodeSeesItsOwnOutputOfThePreviousPassOnItsInput) {
    const std::string producer = AddProducer("p");
    // The node is connected to itself. In the first pass there is no earlier output, so the input
    // reads as nothing; in the second it reads the record as the first pass left it.
    runtime->Connect("p.record", "p.inRecord");
    runtime->Pull({"p.record"});
    runtime->Pull({"p.record"});
    EXPECT_EQ(Texts(runtime->TakeLog()),
              (std::vector<std::string>{producer + " evaluation 1, scale 2, input: nothing",
                                        producer + " evaluation 2, scale 2, input: " + producer +
                                            " after 1 evaluations"}));
}

TEST_F(RecordTest, ACycleReadsThePreviousPassInsteadOfRecursing) {
    const std::string a = AddProducer("a"), b = AddProducer("b");
    runtime->Connect("a.record", "b.inRecord");
    runtime->Connect("b.record", "a.inRecord");
    runtime->Pull({"a.record"});
    runtime->Pull({"a.record"});
    // Pulling a asks for b first, and b asks for a, which is already being evaluated, so b gets
    // a's output of the previous pass: nothing at first, then the record after 1 evaluation. By
    // the time a runs, b is finished for this pass, so a sees b after 1 and then after 2
    // evaluations.
    EXPECT_EQ(Texts(runtime->TakeLog()), (std::vector<std::string>{
                                             b + " evaluation 1, scale 2, input: nothing",
                                             a + " evaluation 1, scale 2, input: " + b + " after 1 evaluations",
                                             b + " evaluation 2, scale 2, input: " + a + " after 1 evaluations",
                                             a + " evaluation 2, scale 2, input: " + b + " after 2 evaluations",
                                         }));
}

TEST_F(RecordTest, CallbacksCanBeCalledOneByOne) {
    const std::string producer = AddProducer("p");
    // AddNode has already run Init, so this is the second call for the same instance.
    EXPECT_EQ(runtime->CallInit("p"), XSI::CStatus::Fail);  // the fixture refuses a second record
    // An id that is not the producer's output is accepted without an evaluation, as the empty log
    // shows. Id 100 below is the one that fills p.record.
    EXPECT_EQ(runtime->CallEvaluate("p", 999), XSI::CStatus::OK);
    EXPECT_TRUE(runtime->TakeLog().empty());
    EXPECT_EQ(runtime->CallEvaluate("p", 100), XSI::CStatus::OK);
    EXPECT_NE(runtime->OutputAddress("p.record"), nullptr);
    // Term gives up the record, so the order of these calls matters: a second Term and an Evaluate
    // fail without it, and a new Init succeeds because none is left.
    EXPECT_EQ(runtime->CallTerm("p"), XSI::CStatus::OK);
    EXPECT_EQ(runtime->CallTerm("p"), XSI::CStatus::Fail);
    EXPECT_EQ(runtime->CallEvaluate("p", 100), XSI::CStatus::Fail);  // no record any more
    EXPECT_EQ(runtime->CallInit("p"), XSI::CStatus::OK);
}

TEST_F(RecordTest, RemovingANodeTermsItAndCutsItsConnections) {
    const std::string producer = AddProducer("p");
    runtime->AddNode("r", "Fx_Reader");
    runtime->Connect("p.record", "r.inRecord");
    runtime->RemoveNode("p");
    // The removal logs the producer's term line and nothing else; no evaluation is triggered by
    // it.
    EXPECT_EQ(Texts(runtime->TakeLog()), std::vector<std::string>{producer + " term"});
    runtime->Pull({"r.Report"});
    // The connection went with the node, so the reader sees an unconnected port and not the
    // address of a record that has ended.
    EXPECT_EQ(LineStartingWith(runtime->TakeLog(), "record:"), "record: nothing, 0 bytes");
    EXPECT_THAT(ErrorOf([&] { runtime->Pull({"p.record"}); }), HasSubstr("unknown node \"p\""));
}

TEST_F(RecordTest, GraphMistakesAreHostErrors) {
    AddProducer("p");
    runtime->AddNode("r", "Fx_Reader");
    runtime->AddMesh("m", {{"points", {{0, 0, 0}}}});
    // Both ends must agree in data type and structure, custom types connect to custom types, and
    // the direction runs from an output to an input. A mesh node has a single output with a fixed
    // name.
    const struct {
        const char* from;
        const char* to;
        const char* message;
    } connections[] = {
        {"r.Report", "r.Text", "different data types (float and string)"},
        {"p.record", "r.Float", "a custom type and a float do not connect"},
        {"r.Report", "r.inRecord", "a custom type and a float do not connect"},
        {"r.Report", "r.Mesh", "different data types (float and geometry)"},
        {"m.geometry", "r.Float", "different data types (geometry and float)"},
        {"r.Corners", "r.Vector", "different structures (array and single)"},
        {"p.record", "r.outRecord", "\"r.outRecord\" is an output, not an input"},
        {"r.Float", "r.Text", "\"r.Float\" is an input, not an output"},
        {"m.mesh", "r.Mesh", "a mesh node has one output, \"geometry\""},
    };
    for (const auto& c : connections)
        EXPECT_THAT(ErrorOf([&] { runtime->Connect(c.from, c.to); }), HasSubstr(c.message)) << c.from;
    // Two floats match, so the connection is accepted even though both ports belong to the same
    // node.
    EXPECT_NO_THROW(runtime->Connect("r.Report", "r.Float"));

    EXPECT_THAT(ErrorOf([&] { runtime->AddNode("x", "Fx_Nothing"); }), HasSubstr("unknown node type \"Fx_Nothing\""));
    EXPECT_THAT(ErrorOf([&] { runtime->AddNode("p", "Fx_Producer"); }), HasSubstr("already a node named \"p\""));
    // A port is addressed as "node.port", so a dot inside a node's name would leave unclear where
    // the name ends.
    EXPECT_THAT(ErrorOf([&] { runtime->AddNode("a.b", "Fx_Producer"); }), HasSubstr("hold no '.'"));
    EXPECT_THAT(ErrorOf([&] { runtime->Pull({"r.Float"}); }), HasSubstr("is an input, not an output"));
    EXPECT_THAT(ErrorOf([&] { runtime->Output("r.Nope"); }), HasSubstr("has no port \"Nope\""));
}

TEST_F(RecordTest, APluginExceptionBecomesAHostError) {
    runtime->AddNode("t", "Fx_Thrower");
    // The exception is caught at the callback and turned into an error that names the callback and
    // keeps the exception's text.
    EXPECT_EQ(ErrorOf([&] { runtime->Pull({"t.out"}); }), "Fx_Thrower_Evaluate let an exception escape: boom");
}

// ---------------------------------------------------------------------------------------------
// Mesh nodes

class MeshNodeTest : public ReaderTest {
protected:
    void SetUp() override {
        // Has to come first, since it creates the runtime whose base folder is set below.
        ReaderTest::SetUp();
        folder = TemporaryFolder("meshes");
        // Faces in OBJ files count vertices from 1 while the reported indices count from 0, so
        // vertex 3 shows as "last index 2".
        WriteFile(folder, "triangle.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
        // One face with four corners, which the reader sees as two triangles.
        WriteFile(folder, "quad.obj", "v 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\nf 1 2 3 4\n");
        // The face names vertex 9 in a file that has a single vertex.
        WriteFile(folder, "broken.obj", "v 0 0 0\nf 1 2 9\n");
        runtime->HostSettings().baseFolder = folder;
    }
    std::string folder;
};

TEST_F(MeshNodeTest, AMeshNodeFeedsAGeometryPort) {
    const json translated = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}};
    // Type 2 is a single mesh and type 1 a group of parts. In the group the counts add up, 3 + 4
    // points and 1 + 2 triangles, and the indices of the second part are moved up by the 3 points
    // before it, so its last index 3 becomes 6. An empty list of files is a group without parts.
    const struct {
        json description;
        const char* line;
    } cases[] = {
        {{{"file", "triangle.obj"}}, "mesh: type 2, 0 parts, 3 points, 1 triangles, translation 0 0 0, last index 2"},
        {{{"points", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {"triangles", {{0, 1, 2}}}, {"transform", translated}},
         "mesh: type 2, 0 parts, 3 points, 1 triangles, translation 1 2 3, last index 2"},
        {{{"files", {"triangle.obj", "quad.obj"}}},
         "mesh: type 1, 2 parts, 7 points, 3 triangles, translation 0 0 0, last index 6, part 0 type 2 with 3 "
         "points, part 1 type 2 with 4 points"},
        {{{"type", "mesh"}, {"files", json::array()}}, "mesh: type 1, 0 parts, 0 points, 0 triangles, translation 0 0 0"},
    };
    for (const auto& c : cases) {
        // Each row adds its own "m" and connects it, so both the name and the port have to be free
        // again.
        SetUp();
        runtime->AddMesh("m", c.description);
        runtime->Connect("m.geometry", "r.Mesh");
        EXPECT_EQ(Seen("mesh:"), c.line) << c.description;
    }

    // Works on the empty group left by the last row. Setting the transform leaves the geometry
    // alone, and setting the file afterwards replaces the geometry but keeps the translation 1 2
    // 3.
    runtime->Set("m.transform", translated);
    EXPECT_EQ(Seen("mesh:"), "mesh: type 1, 0 parts, 0 points, 0 triangles, translation 1 2 3");
    runtime->Set("m.file", "quad.obj");
    EXPECT_EQ(Seen("mesh:"), "mesh: type 2, 0 parts, 4 points, 2 triangles, translation 1 2 3, last index 3");
}

TEST_F(MeshNodeTest, BadMeshesAreOneLineErrors) {
    // A description needs exactly one source of geometry, so both giving two and giving none are
    // refused. Shapes and number types are checked too: the index 1.5 is not rounded.
    const struct {
        json description;
        const char* message;
    } cases[] = {
        {{{"file", "missing.obj"}}, "mesh file"},
        {{{"file", "broken.obj"}}, "broken.obj"},
        {{{"points", {{0, 0, 0}}}, {"triangles", {{0, 1.5, 2}}}}, "a list of [i, j, k] of integers, not [0,1.5,2]"},
        {{{"points", {{0, 0}}}}, "\"points\" takes a list of [x, y, z]"},
        {{{"file", "triangle.obj"}, {"transform", {{1, 0, 0, 0}}}}, "\"transform\" takes 4 rows of 4 numbers"},
        {{{"file", "triangle.obj"}, {"points", json::array()}}, "needs exactly one of"},
        {json::object(), "needs exactly one of"},
        {{{"file", "triangle.obj"}, {"colour", 1}}, "unknown key \"colour\""},
    };
    for (const auto& c : cases) {
        // The rows share one runtime and one name, so a failed AddMesh must leave nothing behind
        // that would get in the way of the next attempt.
        const std::string error = ErrorOf([&] { runtime->AddMesh("m", c.description); });
        EXPECT_THAT(error, HasSubstr(c.message)) << c.description;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    runtime->AddMesh("m", {{"file", "triangle.obj"}});
    EXPECT_THAT(ErrorOf([&] { runtime->Set("m.file", "missing.obj"); }), HasSubstr("missing.obj"));
    EXPECT_THAT(ErrorOf([&] { runtime->Set("m.colour", 1); }), HasSubstr("has no port \"colour\""));
    runtime->Connect("m.geometry", "r.Mesh");
    // The failed Set calls must not have touched the mesh: it is still the triangle loaded first.
    EXPECT_EQ(Seen("mesh:"), "mesh: type 2, 0 parts, 3 points, 1 triangles, translation 0 0 0, last index 2");
}

// ---------------------------------------------------------------------------------------------
// Commands and tokens

TEST(HostCommands, ArgumentsArePassedAsGivenAndTheCallIsLogged) {
    auto runtime = FixtureRuntime();
    // The empty string in the middle must survive as an argument of its own, and the space in "a
    // b" must not split it.
    runtime->RunCommand("FxEcho", {"a b", "", "c"});
    const auto log = runtime->TakeLog();
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"INFO : FxEcho(\"a b\", \"\", \"c\")",
                                                    "WARNING : echo: 3 arguments", "INFO : echo 0: a b",
                                                    "INFO : echo 1: ", "INFO : echo 2: c"}));
    // Without arguments the call is still logged, with empty parentheses.
    runtime->RunCommand("FxEcho", {});
    EXPECT_EQ(Texts(runtime->TakeLog()), (std::vector<std::string>{"FxEcho()", "echo: 0 arguments"}));
    EXPECT_THAT(ErrorOf([&] { runtime->RunCommand("Nope", {}); }), HasSubstr("unknown command \"Nope\""));
}

TEST(HostCommands, TokensComeFromTheSettings) {
    host::Settings settings;
    settings.projectPath = "/projects/p";
    settings.scene = "shot";
    settings.frame = 12;
    auto runtime = FixtureRuntime(settings);
    // Known names in brackets are replaced. An unknown name, a bracket that is not closed and a
    // lone closing bracket stay as they are. In "[x[Scene]]" the inner pair is the token, which
    // gives "[xshot]".
    runtime->RunCommand("FxTokens", {"[Project Path]/VDB_Grids/[Scene]/f[Frame]_[Take]", "[Unknown] [Scene",
                                     "a]b [x[Scene]]", "plain"});
    // FxTokens sets the no-logging flag: its call is not logged, its own lines are.
    EXPECT_EQ(Texts(runtime->TakeLog()), (std::vector<std::string>{
                                             "tokens: /projects/p/VDB_Grids/shot/f12_T7",
                                             "tokens: [Unknown] [Scene",
                                             "tokens: a]b [xshot]",
                                             "tokens: plain",
                                             "at frame 3: 3, path a/b/",
                                         }));
}

// ---------------------------------------------------------------------------------------------
// Graph files

class GraphFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = FixtureRuntime();
        folder = TemporaryFolder("graph");
        // Files that the graph reads or saves by a relative name are looked up or written here.
        runtime->HostSettings().baseFolder = folder;
    }
    // Parsed as ordered_json because the plain json type sorts its keys, which would lose the
    // order of the nodes in the file.
    void Run(const std::string& graph) { runtime->RunGraph(ordered_json::parse(graph)); }
    std::unique_ptr<Runtime> runtime;
    std::string folder;
};

TEST_F(GraphFileTest, NodesAreCreatedInFileOrderAndPassesRunInOrder) {
    // "z" stands before "a" so that sorted keys would create them the wrong way round. The second
    // pass changes values and connections before it pulls, so its results come from the new point
    // and from producer a. In Counts, 0, 1, 2 are the corners of one polygon and -2 ends it.
    Run(R"({
      "host": {"projectPath": "out", "scene": "demo", "frame": 12},
      "nodes": {
        "z": {"type": "Fx_Producer", "ports": {"Scale": 3}},
        "a": {"type": "Fx_Producer"},
        "r": {"type": "Fx_Reader", "ports": {"Points": [[1, 2, 3], [4, 5, 6]], "Counts": [[0, 1, 2, -2]]}}
      },
      "connections": [["z.record", "r.inRecord"]],
      "passes": [
        {"pull": ["r.Moved", "r.Report"], "save": {"r.Moved": "moved.json", "r.Lists": "lists.json"}},
        {"set": {"r.Points": [[0, 0, 0]], "r.Text": "x y"}, "disconnect": ["r.inRecord"],
         "connect": [["a.record", "r.inRecord"]], "pull": ["r.Moved", "r.Report", "r.Words", "r.Lists", "r.Corners"],
         "save": {"r.Moved": "out/moved.json", "r.Words": "words.json"},
         "mesh": {"points": "r.Corners", "polygons": "r.Lists", "file": "triangle.obj"}}
      ]
    })");
    const auto log = Texts(runtime->TakeLog());
    ASSERT_GE(log.size(), 2u);
    // The reader logs nothing on creation, so the first two lines are the producers' init lines in
    // the order of creation. Cutting the five characters of " init" leaves the names used below.
    const std::string z = log[0].substr(0, log[0].size() - 5), a = log[1].substr(0, log[1].size() - 5);
    EXPECT_EQ(log[0], z + " init");
    EXPECT_NE(std::find(log.begin(), log.end(), z + " evaluation 1, scale 3, input: nothing"), log.end());
    // Producer a is not connected until the second pass, so that is where its first evaluation
    // happens.
    EXPECT_NE(std::find(log.begin(), log.end(), a + " evaluation 1, scale 2, input: nothing"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "record: " + z + " after 1 evaluations, 8 bytes"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "record: " + a + " after 1 evaluations, 8 bytes"), log.end());

    EXPECT_EQ(ReadFile(folder + "/moved.json"), "[[2.0,3.0,4.0],[5.0,6.0,7.0]]\n");
    EXPECT_EQ(ReadFile(folder + "/lists.json"), "[]\n");  // not pulled in that pass: never evaluated
    // The point was set to 0 0 0 for this pass and the fixture adds one to each component. The
    // first pass wrote to another file, so both results can be checked.
    EXPECT_EQ(ReadFile(folder + "/out/moved.json"), "[[1.0,1.0,1.0]]\n");
    EXPECT_EQ(ReadFile(folder + "/words.json"), "[[\"x\",\"y\"]]\n");
    const std::string obj = ReadFile(folder + "/triangle.obj");
    EXPECT_THAT(obj, HasSubstr("v 1 0 0"));
    // The corner indices 0, 1, 2 are written as 1, 2, 3, because OBJ counts from 1.
    EXPECT_THAT(obj, HasSubstr("f 1 2 3"));

    // A relative project path in the graph is joined to the base folder.
    EXPECT_EQ(runtime->HostSettings().projectPath, folder + "/out");
    EXPECT_EQ(runtime->HostSettings().scene, "demo");
    EXPECT_EQ(runtime->HostSettings().frame, 12.0);
}

TEST_F(GraphFileTest, ErrorsAreRaisedBeforeAnyPassRuns) {
    const std::string nodes = R"("nodes": {"p": {"type": "Fx_Producer"}, "r": {"type": "Fx_Reader"},
                                           "m": {"type": "mesh", "file": "missing.obj"}})";
    // Several rows have a correct first pass and the mistake in the second. These must fail as
    // well before the first pass runs, so the whole graph has to be checked in advance: names,
    // keys, values, connections, and what can be saved or written as a mesh.
    const struct {
        std::string graph;
        const char* message;
    } cases[] = {
        {R"({"nodes": {"x": {"type": "Fx_Nothing"}}})", "unknown node type \"Fx_Nothing\" (for node \"x\")"},
        {R"({"nodes": {"x": {"kind": "Fx_Producer"}}})", "node \"x\" has no \"type\""},
        {R"({"nodes": {"x": {"type": "Fx_Producer", "port": {}}}})", "node \"x\" has an unknown key \"port\""},
        {R"({"nodes": {"x": {"type": "Fx_Producer", "ports": {"Scal": 1}}}})", "has no port \"Scal\""},
        {R"({"nodes": {"x": {"type": "Fx_Producer", "ports": {"Scale": "big"}}}})", "takes a float, not \"big\""},
        {R"({"nodes": {"m": {"type": "mesh", "file": "missing.obj"}}})", "mesh file"},
        {R"({"nodes": {"r": {"type": "Fx_Reader"}}, "connections": [["r.Report", "r.Text"]]})", "cannot connect"},
        {R"({"nodes": {"r": {"type": "Fx_Reader"}}, "connections": [["r.Report"]]})", "pairs"},
        {R"({"nodes": {"r": {"type": "Fx_Reader", "ports": {"Any": 1, "Partner": "s"}}}})",
         "share a type constraint"},
        {R"({"nodes": {"r": {"type": "Fx_Reader", "ports": {"Points": [[1,2,3],[4,5,6]], "Radii": [1,2,3]}}}})",
         "share a context but differ in size"},
        {R"({"nodes": {"p": {"type": "Fx_Producer"}}, "passes": [{"pull": ["p.record"]}, {"pull": ["p.nope"]}]})",
         "has no port \"nope\""},
        {R"({"nodes": {"p": {"type": "Fx_Producer"}}, "passes": [{"pull": ["p.record"]}, {"pul": []}]})",
         "pass 2 has an unknown key \"pul\""},
        {R"({"nodes": {"p": {"type": "Fx_Producer"}}, "passes": [{"pull": ["p.record"]}, {"set": {"p.Scale": [1]}}]})",
         "takes a float"},
        {R"({"nodes": {"p": {"type": "Fx_Producer"}}, "passes": [{"pull": ["p.record"], "save": {"p.record": "r.json"}}]})",
         "cannot save \"p.record\""},
        {R"({"nodes": {"r": {"type": "Fx_Reader"}}, "passes": [{"mesh": {"points": "r.Moved", "polygons": "r.Lists", "file": "x.obj"}}]})",
         "\"r.Moved\" is not an array of 3D vectors"},
        {R"({"nodes": {"p": {"type": "Fx_Producer"}}, "passes": [{"pull": ["p.record"]}, {"connect": [["p.record", "p.Scale"]]}]})",
         "cannot connect"},
        {R"({"nodes": {}, "extra": 1})", "the graph has an unknown key \"extra\""},
        {R"({"host": {"frame": "twelve"}})", "\"host\".\"frame\" must be a number"},
        {R"([1, 2])", "a graph file holds a JSON object"},
    };
    (void)nodes;
    for (const auto& c : cases) {
        // Rows reuse node names such as "p" and "r", and a refused graph may already have created
        // its nodes, so each one gets a new runtime.
        SetUp();
        const std::string error = ErrorOf([&] { Run(c.graph); });
        EXPECT_THAT(error, HasSubstr(c.message)) << c.graph;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(LineStartingWith(runtime->Log(), "producer 1 evaluation"), "") << c.graph;
        // Init lines are allowed, since the nodes may exist by the time the mistake is found. A
        // line about an evaluation would mean that a pass had started.
        for (const LogLine& line : runtime->Log()) EXPECT_EQ(line.text.find("evaluation"), std::string::npos);
    }
}

TEST_F(GraphFileTest, ReadingAGraphFileNamesTheLineOfASyntaxError) {
    // The comma before the closing brace is on the third line of the text, and the error has to
    // name that line together with the file.
    const std::string path =
        WriteFile(folder, "broken.json", "{\n  \"nodes\": {\n    \"a\": {\"type\": \"Fx_Producer\",}\n  }\n}\n");
    const std::string error = ErrorOf([&] { Runtime::ReadGraphFile(path); });
    EXPECT_THAT(error, HasSubstr("graph file \"" + path + "\": JSON parse error at line 3"));
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_THAT(ErrorOf([&] { Runtime::ReadGraphFile(folder + "/none.json"); }), HasSubstr("cannot open"));

    // Object order is kept.
    const std::string ordered = WriteFile(folder, "ordered.json", R"({"nodes": {"z": 1, "a": 2}})");
    // Sorted keys would give "a" here. The nodes are plain numbers, which reading accepts: what a
    // node must contain is not checked at this stage.
    EXPECT_EQ(Runtime::ReadGraphFile(ordered)["nodes"].begin().key(), "z");
}

}  // namespace
}  // namespace halvarn::test
