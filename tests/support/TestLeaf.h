#pragma once
// A serialisable object with one text, for tests that archive something
// small or large (versionable, so any stored schema is read).
#include "platform/Archive.h"
#include "platform/Object.h"

#include <string>

class CTestLeaf : public CObject {
    TW_DECLARE_SERIAL(CTestLeaf)
public:
    void Serialize(CArchive& ar) override;
    std::string m_text;
};
