// Temp files that name their writer: the tag read back from /proc by Python, the names made
// beside a target, whether a writer is gone (live, ended, reaped or not, its id reused), and
// which leftovers a clean-up removes.
#include "embedded_python.hpp"

#include "lumenor/domain/temp_files.hpp"

#include <string>
#include <string_view>
#include <vector>

using namespace lumenor::testing;
namespace kit = lumenor::kit;
namespace domain = lumenor::domain;

namespace {

class TempFiles : public PythonTest {
protected:
    void SetUp() override {
        exec(R"(
import os, re, subprocess, tempfile, shutil
def start_time(pid):
    text = open(f'/proc/{pid}/stat').read()
    return int(text[text.rindex(')') + 2:].split()[19])
def tag_of(pid):
    return f'{pid}-{start_time(pid)}'
folder = tempfile.mkdtemp(prefix='lumenor-native-')
)",
             ns);
    }
    void TearDown() override {
        exec("shutil.rmtree(folder, ignore_errors=True)\n", ns);
        PythonTest::TearDown();
    }
    std::string text(const char *expr) { return nb::cast<std::string>(eval(expr, ns)); }
};

TEST_F(TempFiles, TheWriterTagIsThisProcessIdAndStartTime) {
    EXPECT_EQ(domain::writer_tag(), text("tag_of(os.getpid())"));
    EXPECT_FALSE(domain::writer_gone(domain::writer_tag()));
}

TEST_F(TempFiles, TempPathsLieBesideTheTargetAndNameTheWriter) {
    for (const char *target :
         {"folder + '/model.pkl'", "'relative.json'", "folder + '/sub dir/caf\\u00e9.bin'"}) {
        SCOPED_TRACE(target);
        nb::object t = eval(target, ns);
        ns["made"] = domain::temp_path_beside(t);
        ns["made_again"] = domain::temp_path_beside(t);
        ns["target"] = t;
        EXPECT_TRUE(nb::cast<bool>(eval("os.path.dirname(made) == os.path.dirname(target)", ns)));
        EXPECT_TRUE(nb::cast<bool>(eval("re.fullmatch(re.escape('.' + os.path.basename(target) + "
                                        "'.' + tag_of(os.getpid())) + '-[0-9a-f]{16}\\\\.tmp',"
                                        " os.path.basename(made)) is not None",
                                        ns)))
            << text("made");
        EXPECT_TRUE(nb::cast<bool>(eval("made != made_again", ns)));
    }
}

TEST_F(TempFiles, AWriterIsGoneOnceItsProcessEndsOrItsIdIsAnotherProcesss) {
    exec("child = subprocess.Popen(['sleep', '60'])\nlive = tag_of(child.pid)\n", ns);
    std::string live = text("live");
    EXPECT_FALSE(domain::writer_gone(live));
    // The same id with another start time: the id was handed to a new process.
    std::string pid = live.substr(0, live.find('-'));
    EXPECT_TRUE(domain::writer_gone(pid + "-1"));
    // Start time 0 (no /proc where it was written): only the id is checked.
    EXPECT_FALSE(domain::writer_gone(pid + "-0"));
    exec("child.kill()\nimport time\n"
         "for _ in range(200):\n"
         "    if open(f'/proc/{child.pid}/stat').read().split(') ')[1][0] == 'Z': break\n"
         "    time.sleep(0.01)\n",
         ns);
    EXPECT_TRUE(domain::writer_gone(live));  // ended, not yet reaped
    exec("child.wait()\n", ns);
    EXPECT_TRUE(domain::writer_gone(live));
    for (const char *malformed :
         {"", "-", "12", "12-", "-12", "x-1", "12-y", "0-5", "-3-5", "12-5-6", "12 -5"})
        EXPECT_TRUE(domain::writer_gone(malformed)) << "'" << malformed << "'";
}

TEST_F(TempFiles, CleanUpRemovesTheLeftoversOfEndedWritersOnly) {
    exec("child = subprocess.Popen(['true'])\nchild.wait()\ndead = f'{child.pid}-{1}'\n"
         "mine = tag_of(os.getpid())\n",
         ns);
    const std::string hex = "0123456789abcdef";
    const std::string dead = text("dead"), mine = text("mine");
    struct Entry {
        std::string name;
        bool removed;
    };
    const std::vector<Entry> entries = {
        {".model.pkl." + dead + "-" + hex + ".tmp", true},   // its writer has ended
        {".model.pkl." + mine + "-" + hex + ".tmp", false},  // this process, still writing
        {".model.pkl.0123456789ab.tmp", true},               // an earlier release: 12 hex digits
        {".model.pkl." + hex + ".tmp", true},                //   or 16
        {".model.pkl.0123456789abc.tmp", false},             // 13 digits: no such name
        {".model.pkl." + dead + "-" + hex.substr(1) + ".tmp", false},       // 15 digits
        {".model.pkl." + dead + "-" + "0123456789ABCDEF" + ".tmp", false},  // capitals
        {".other.bin." + dead + "-" + hex + ".tmp", false},  // a target the caller does not own
        {"model.pkl." + dead + "-" + hex + ".tmp", false},   // no leading dot
        {".model.pkl." + dead + "-" + hex + ".temp", false},
        {"model.pkl", false},
        {"..tmp", false},
    };
    for (const Entry &e : entries)
        exec("open(os.path.join(folder, " + kit::repr(nb::str(e.name.c_str())) +
                 "), 'w').close()\n",
             ns);
    // A folder of a stale name: unlink refuses it, and it stays.
    exec("os.mkdir(os.path.join(folder, '.model.pkl." + dead + "-" + hex +
             "x.tmp'))\n"
             "os.mkdir(os.path.join(folder, '.model.pkl.fedcba9876543210.tmp'))\n",
         ns);
    domain::remove_stale_temps(ns["folder"],
                               [](std::string_view target) { return target == "model.pkl"; });
    for (const Entry &e : entries)
        EXPECT_EQ(!nb::cast<bool>(eval("os.path.exists(os.path.join(folder, " +
                                           kit::repr(nb::str(e.name.c_str())) + "))",
                                       ns)),
                  e.removed)
            << e.name;
    EXPECT_TRUE(nb::cast<bool>(
        eval("os.path.isdir(os.path.join(folder, '.model.pkl.fedcba9876543210.tmp'))", ns)));
    // A folder that does not exist, or is a file, is no error.
    domain::remove_stale_temps(eval("folder + '/missing'", ns),
                               [](std::string_view) { return true; });
    domain::remove_stale_temps(eval("os.path.join(folder, 'model.pkl')", ns),
                               [](std::string_view) { return true; });
}

}  // namespace
