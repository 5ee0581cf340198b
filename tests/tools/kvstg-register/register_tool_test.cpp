// kvstg-register run as a user runs it, on the test server module.
#include <kvplatform/platform.h>

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RegisterTool : public testing::Test {
protected:
    void SetUp() override { registry_ = dir_.file("registry"); }

    ToolRun run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("KVSTG_REGISTRY=", 0) != 0) env_text.push_back(*e);
        env_text.push_back("KVSTG_REGISTRY=" + registry_);
        for (auto& e : extra_env) env_text.push_back(e);
        std::vector<char*> envp, argv;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), KV_REGISTER_TOOL);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::string out = dir_.file("out"), err = dir_.file("err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        ToolRun r;
        EXPECT_EQ(posix_spawn(&pid, KV_REGISTER_TOOL, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    kvtest::TempDir dir_;
    std::string registry_;
};

TEST_F(RegisterTool, RegistersTwiceToTheSameEntriesAndUnregisters) {
    ToolRun r = run({KV_TEST_SERVER});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("registered"), std::string::npos);
    std::string once = slurp(registry_);
    EXPECT_NE(once.find("InprocServer32"), std::string::npos);
    EXPECT_NE(once.find(KV_TEST_SERVER), std::string::npos);  // the module's full path

    ASSERT_EQ(run({KV_TEST_SERVER}).status, 0);
    EXPECT_EQ(slurp(registry_), once);

    r = run({"-u", KV_TEST_SERVER});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("unregistered"), std::string::npos);
    EXPECT_EQ(slurp(registry_).find("KvTest"), std::string::npos);
}

// The component's module carries a type library: registering reports where
// the registry has it, unregistering that it stays.
TEST_F(RegisterTool, ReportsTheModulesTypeLibrary) {
    const std::string library = "type library STORAGELib {7E7C763C-DCB7-4590-B7D3-64A038D84859} 1.0 ";
    ToolRun r = run({KV_COMPONENT_MODULE});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(library + "registered as " KV_COMPONENT_MODULE), std::string::npos) << r.out;
    r = run({"-u", KV_COMPONENT_MODULE});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(library + "stays registered as " KV_COMPONENT_MODULE), std::string::npos) << r.out;
    // A module without a type library gets no such line.
    r = run({KV_TEST_SERVER});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("type library"), std::string::npos) << r.out;
}

TEST_F(RegisterTool, EachFailureSaysWhyAndExitsOne) {
    std::string text = dir_.file("readme.so");
    std::ofstream(text) << "plain text\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string says;
    } cases[] = {
        {{dir_.file("absent.so")}, {}, "no such file"},
        {{text}, {}, "not a loadable module"},
        {{dir_.path()}, {}, "is a folder"},
        {{KV_TEST_NO_ENTRY}, {}, "no DllRegisterServer entry point"},
        {{"-u", KV_TEST_NO_ENTRY}, {}, "no DllUnregisterServer entry point"},
        {{KV_TEST_SERVER}, {"KVTEST_REGISTER_RESULT=0x80070005"}, "DllRegisterServer in " KV_TEST_SERVER " failed: 0x80070005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        ToolRun r = run(c.args, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(RegisterTool, HelpAndUsage) {
    ToolRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: kvstg-register [-u] MODULE"), std::string::npos);
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"-x", KV_TEST_SERVER}).status, 2);
    EXPECT_EQ(run({KV_TEST_SERVER, KV_TEST_SERVER}).status, 2);
}

}  // namespace
