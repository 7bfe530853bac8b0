// The protocol classes of the server's sessions, by context kind. Each
// protocol adds its line here:
//   RegisterProcessorClass(CTX_SMTP_SERVER, CreateSmtpServer, SmtpAccept);
// so that StartServerProcessor and StartSmtpClient make its processor and the
// listener thread of its port uses its accept callback. A kind with no class
// refuses its connections and starts no outgoing session.
#include "server/app/ServerApp.h"
#include "server/clientaccess/TarnwickServer.h"
#include "server/core/ProcessorContext.h"
#include "server/transport/Pop3Server.h"
#include "server/transport/SmtpServer.h"

void RegisterProtocols()
{
    RegisterSmtpServer();
    RegisterPop3Server();
    RegisterTarnwickServer();
}
