/*
 * Checks CClientSocketEx against a scripted local server: a receive that outlasts the armed
 * time-out throws, and a connection that cannot be made returns false.
 */
#include "server/transport/ClientSocketEx.h"
#include "tests/server/transport/ScriptedTcpServer.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

TEST(ClientSocketEx, AnArmedTimeoutEndsAWaitWithTheWinsockTimeout)
{
    ScriptedTcpServer server({}, 1, /*holdOpen*/ true);
    CClientSocketEx socket;
    ASSERT_TRUE(socket.CreateAndConnect("127.0.0.1", server.Port()));
    // The server is set up for one byte and then holds the connection open without an answer, so
    // the time-out is what has to end Receive.
    ASSERT_EQ(socket.Send("x", 1), 1);
    socket.SetTimeout(200);
    EXPECT_NE(socket.m_nTimerId, 0u);
    char buffer[8];
    try {
        socket.Receive(buffer, sizeof buffer);
        FAIL() << "no time-out";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::generic);
        EXPECT_EQ(e.m_lOsError, 0);
        EXPECT_EQ(e.m_strFileName, "CClientSocketEx: Winsock Timeout");
    }
    socket.KillTimeout();
    EXPECT_EQ(socket.m_nTimerId, 0u);
}

TEST(ClientSocketEx, ConnectFailsOnARefusedPortOrAnUnknownHost)
{
    unsigned port;
    {
        ScriptedTcpServer closed({}, 0);
        port = closed.Port();
    } // the port is free again: nothing listens there
    CClientSocketEx socket;
    EXPECT_FALSE(socket.CreateAndConnect("127.0.0.1", port));
    // The .invalid domain is reserved and does not resolve, so this fails at the name lookup.
    EXPECT_FALSE(socket.CreateAndConnect("no-such-host.invalid", 53));
    EXPECT_FALSE(socket.IsOpen());
}
