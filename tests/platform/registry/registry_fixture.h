// A fresh registry file for each test, and small helpers to read it.
#pragma once

#include <kvplatform/platform.h>

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class RegistryTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("KVSTG_REGISTRY")) saved_ = old;
        path_ = dir_.file("registry");
        setenv("KVSTG_REGISTRY", path_.c_str(), 1);
    }
    // Back to the binary's own throw-away registry, never the user's.
    void TearDown() override { setenv("KVSTG_REGISTRY", saved_.c_str(), 1); }

    std::string file_text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_file(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

    // The default or named string value of a key of HKEY_CLASSES_ROOT ("" if none).
    static std::string query(const char* key, const char* name = nullptr) {
        HKEY h;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return "<no key>";
        char buf[1024];
        DWORD size = sizeof buf, type = 0;
        LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(h);
        return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
    }
    static LONG set(const char* key, const char* name, const std::string& value) {
        HKEY h;
        LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            DWORD(value.size() + 1));
        RegCloseKey(h);
        return rc;
    }

    kvtest::TempDir dir_;
    std::string path_;
    std::string saved_;
};
