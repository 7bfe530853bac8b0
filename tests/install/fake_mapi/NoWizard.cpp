// A MAPI library without the profile wizard's entry point.
extern "C" __attribute__((visibility("default"))) int MAPIInitialize(void*)
{
    return 0;
}
