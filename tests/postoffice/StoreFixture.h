#pragma once
// A fresh post office in a private folder for each test, with the store's
// settings (active post office, default folder) pointed into that folder.
#include "postoffice/PostOffice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/twpo-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        PrepareFolder();
        if (HasFatalFailure() || IsSkipped())
            return;
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        m_path = m_dir + "/po.tpo";
        ASSERT_EQ(GetPOManager(m_manager, PO_LOCATION_FILE, PO_INTERFACE_VERSION), PO_OK);
        ASSERT_EQ(m_manager->Create(m_path.c_str(), "admin", "admin-pass", "Test Office", 0), PO_OK)
            << GetLastPOError();
        if (OpenOnSetUp()) {
            ASSERT_EQ(m_manager->Open(nullptr, nullptr, nullptr, m_po), PO_OK) << GetLastPOError();
        }
    }
    void TearDown() override
    {
        if (m_po)
            m_po->Release();
        if (m_manager)
            m_manager->Release();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    virtual bool OpenOnSetUp() const { return true; }
    // Called with m_dir made and empty, before the post office is.
    virtual void PrepareFolder() {}

    // Writes a whole new element into storage and returns its name.
    static std::string PutElement(CStorage& storage, const std::string& data)
    {
        COleStream s;
        EXPECT_EQ(storage.CreateStream(s, nullptr, STGM_WRITE_EXCLUSIVE, nullptr), PO_OK);
        s.Write(data.data(), data.size());
        s.Close();
        return s.GetFilePath();
    }
    static std::string ReadAll(COleStream& s)
    {
        std::string out(size_t(s.GetLength()), '\0');
        s.SeekToBegin();
        out.resize(s.Read(out.data(), out.size()));
        return out;
    }
    std::string ReadElement(CStorage& storage, const std::string& name)
    {
        COleStream s;
        if (storage.OpenStream(s, name.c_str(), STGM_READ_EXCLUSIVE, nullptr) != PO_OK)
            return "<missing>";
        return ReadAll(s);
    }
    // Every element name of a storage, walked from the start.
    static std::vector<std::string> Names(CStorage& storage)
    {
        std::vector<std::string> names;
        IEnumSTATSTG* e = nullptr;
        EXPECT_EQ(storage.EnumElements(e), PO_OK);
        STATSTG st;
        uint32_t got = 0;
        while (e->Next(1, &st, &got) == 0 && got == 1)
            names.push_back(st.name);
        e->Release();
        return names;
    }
    // A body with the given text, closed; returns its name.
    std::string MakeBody(const std::string& text)
    {
        COleStream s;
        char name[260];
        EXPECT_EQ(m_po->CreateStream(s, name, sizeof name), PO_OK);
        s.Write(text.data(), text.size());
        EXPECT_EQ(m_po->CloseStream(s), PO_OK);
        return name;
    }
    bool BodyExists(const std::string& name)
    {
        COleStream s;
        return m_po->OpenStream(s, name.c_str(), 0) == PO_OK;
    }
    static std::string FileBytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string m_dir;
    std::string m_path;
    CIPOManager* m_manager = nullptr;
    CIPostOffice* m_po = nullptr;
};
