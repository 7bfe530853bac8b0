/*
 * Keeps message bodies as named strings in one map, each with a reference count, and serves the
 * stream calls of the post office interface from it. CreateStream makes a body with one reference,
 * AddStreamRef and ReleaseStreamRef move the count, and the last release erases the body. Opening
 * or closing a stream leaves the count alone. Calls on mailboxes, users and configuration fail,
 * while Save and Commit succeed without doing anything.
 */
#pragma once
// A post office for the message tests: body streams in memory, with the
// reference counts kept where a test can see them. Every release that finds
// no reference to give back is counted as a fault.
#include "postoffice/PostOffice.h"

#include <map>
#include <memory>
#include <string>

// Attaches an in-memory stream to a COleStream (FakeOleStream.cpp).
void FakeAttachStream(COleStream& stream, std::shared_ptr<std::string> data);

class FakePostOffice : public CIPostOffice {
public:
    struct Body {
        std::shared_ptr<std::string> data = std::make_shared<std::string>();
        int refs = 0;
    };

    // The counts are constant and nothing here deletes the object, so its lifetime rests with
    // whoever created it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    PORESULT EnumMailBoxes(PO_ENUM_PROC, void*) override { return PO_E_FAILED; }
    PORESULT Save() override { return PO_OK; }
    PORESULT GetName(char*, unsigned) override { return PO_E_FAILED; }
    PORESULT SetName(const char*) override { return PO_E_FAILED; }
    PORESULT CreateUser(const char*, const char*, const char*, const std::string&, int) override { return PO_E_FAILED; }
    PORESULT RemoveUser(const char*) override { return PO_E_FAILED; }
    PORESULT OpenMailBox(const char*, CIMailBox*&) override { return PO_E_FAILED; }
    PORESULT OpenUser(const char*, CIMailBox*&) override { return PO_E_FAILED; }
    PORESULT SetAdminName(const char*) override { return PO_E_FAILED; }
    PORESULT GetAdminName(char*, unsigned) override { return PO_E_FAILED; }
    PORESULT GetServerConfig(CIServerConfig*&) override { return PO_E_FAILED; }
    PORESULT Serialize(CArchive&) override { return PO_E_FAILED; }
    PORESULT SerializeWhole(CArchive&) override { return PO_E_FAILED; }
    PORESULT OpenSystemMailBox(int, CStorage&, CIMailBox*&) override { return PO_E_FAILED; }
    PORESULT Commit(int) override { return PO_OK; }

    PORESULT CreateStream(COleStream& stream, char* buffer, unsigned size) override
    {
        // The number only goes up, so erasing BODY-1 does not make CreateStream hand out that name
        // again.
        std::string name = "BODY-" + std::to_string(++m_nCreated);
        Body& body = m_bodies[name];
        body.refs = 1;
        FakeAttachStream(stream, body.data);
        snprintf(buffer, size, "%s", name.c_str());
        return PO_OK;
    }
    PORESULT OpenStream(COleStream& stream, const char* name, int) override
    {
        auto it = m_bodies.find(name ? name : "");
        if (it == m_bodies.end())
            return PO_E_FAILED;
        // Each open starts at position 0 over the same string, so what one stream writes another
        // can read.
        FakeAttachStream(stream, it->second.data);
        return PO_OK;
    }
    PORESULT CloseStream(COleStream& stream) override
    {
        stream.Close();
        return PO_OK;
    }
    PORESULT AddStreamRef(const char* name) override
    {
        // A null or empty name stands for no body: here and in ReleaseStreamRef it succeeds and
        // changes nothing.
        if (!name || !*name)
            return PO_OK;
        auto it = m_bodies.find(name);
        if (it == m_bodies.end())
            return PO_E_FAILED;
        ++it->second.refs;
        return PO_OK;
    }
    PORESULT ReleaseStreamRef(const char* name) override
    {
        if (!name || !*name)
            return PO_OK;
        auto it = m_bodies.find(name);
        if (it == m_bodies.end() || it->second.refs <= 0) {
            ++m_nBadReleases;
            return PO_E_FAILED;
        }
        // Create and one AddStreamRef make 2, so the second release erases the body and a third
        // counts in m_nBadReleases. A stream still open keeps the string alive through its
        // shared_ptr.
        if (--it->second.refs == 0)
            m_bodies.erase(it);
        return PO_OK;
    }

    int Refs(const std::string& name) const
    {
        auto it = m_bodies.find(name);
        // 0 can mean an unknown body or one put in place with no references; Exists tells them
        // apart.
        return it == m_bodies.end() ? 0 : it->second.refs;
    }
    bool Exists(const std::string& name) const { return m_bodies.count(name) != 0; }
    // A body put in place as if another holder had written it.
    void PutBody(const std::string& name, const std::string& text, int refs = 1)
    {
        Body& body = m_bodies[name];
        *body.data = text;
        body.refs = refs;
    }
    std::string Text(const std::string& name) const
    {
        auto it = m_bodies.find(name);
        return it == m_bodies.end() ? std::string() : *it->second.data;
    }
    size_t BodyCount() const { return m_bodies.size(); }

    int m_nBadReleases = 0;

private:
    std::map<std::string, Body> m_bodies;
    int m_nCreated = 0;
};
