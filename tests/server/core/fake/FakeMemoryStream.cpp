// With the store in the build, the in-memory bodies of FakePostOffice are
// reached through the store's own stream class, over a string in memory.
#include "postoffice/StreamImpl.h"

void FakeAttachStream(COleStream& stream, std::shared_ptr<std::string> data)
{
    stream.Attach(po::StreamImpl::OverMemory(std::move(data)));
}
