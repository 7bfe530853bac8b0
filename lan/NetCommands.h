#pragma once
// The codes of the post-office LAN session and its fixed session names: what
// a client and the server's session say to each other (the session layer's
// own codes, Connect, END, FILE and OBJECT, are in NetSession.h). Every
// command is one message: the 32-bit code, little-endian, then its payload.
#include <cstdint>

enum ServerNetCommand : uint32_t {
    NETCMD_OK = 6,
    NETCMD_NO_USER = 8,
    NETCMD_BAD_PASSWORD = 9,
    NETCMD_PUT_MESSAGE = 16,
    NETCMD_GET_POSTOFFICE = 17,
    NETCMD_POSTOFFICE = 18,
    NETCMD_GET_WHOLE_POSTOFFICE = 19,
    NETCMD_WHOLE_POSTOFFICE = 20,
    NETCMD_GET_COUNT = 21,
    NETCMD_COUNT = 22,
    NETCMD_MESSAGE = 24,
    NETCMD_NO_MESSAGE = 26,
    NETCMD_GET_MESSAGE = 27,
    NETCMD_REMOVE_MESSAGE = 28,
    NETCMD_GET_MESSAGE_ID = 29,
    NETCMD_MESSAGE_ID = 30,
    NETCMD_GET_TOP = 31,
    NETCMD_TOP = 32,
    NETCMD_GET_SIZE = 33,
    NETCMD_SIZE = 34,
    NETCMD_CHANGE_PASSWORD = 35,
    NETCMD_ADD_ALIAS = 36,
    NETCMD_ADD_ALIAS_RESULT = 37,
    NETCMD_REMOVE_ALIAS = 38,
    NETCMD_CHANGE_NAME = 39,
    NETCMD_REMOVE_USER = 40,
    NETCMD_GET_USER = 41,
    NETCMD_USER = 42,
    NETCMD_ACTIVATE_USER = 43,
    NETCMD_ACTIVATE_RESULT = 44,
    NETCMD_SET_ADMIN = 45,
    NETCMD_SAVE_PO_CONFIG = 46,
    NETCMD_CREATE_USER = 47,
    NETCMD_SET_SERVER_CONFIG = 48,
    NETCMD_SET_DN = 49,
};

constexpr const char* ADMIN_SESSION_NAME = "&tw&cp&po";
constexpr const char* PROFILE_SESSION_PREFIX = "&tw&cp&pr";
constexpr const char* PROFILE_SESSION_NAME = "&tw&cp&pr.0";
