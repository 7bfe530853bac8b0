/*
 * Archives one text, with the same field in both directions of Serialize.
 */
#include "tests/support/TestLeaf.h"

TW_IMPLEMENT_SERIAL(CTestLeaf, &CObject::classCObject, VERSIONABLE_SCHEMA | 0)

void CTestLeaf::Serialize(CArchive& ar)
{
    if (ar.IsStoring())
        ar << m_text;
    else
        ar >> m_text;
}
