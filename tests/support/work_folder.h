// A test fixture that runs each test in a fresh working folder, where the
// tool makes its logs, with a `date` of the test's choosing on PATH.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace harness {

class WorkFolder : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
    }
    void TearDown() override
    {
        setenv("PATH", old_path_.c_str(), 1);
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    // Puts a `date` first on PATH that prints text (as printf's format).
    void fake_date(const std::string &text)
    {
        mkdir(bin_.path().c_str(), 0755);
        std::string script = bin_.file("date");
        write_file(script, "#!/bin/sh\nprintf '" + text + "'\n");
        chmod(script.c_str(), 0755);
        setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
    }
    std::string path(const std::string &name) const { return dir_.file(name); }

    TempDir dir_, bin_;
    char old_cwd_[4096];
    std::string old_path_;
};

}  // namespace harness
