/*
 * Reports a caught exception in a message box, preferring the text an override of GetErrorMessage
 * supplies and otherwise showing a string resource.
 */
#include "exception.h"

#include "app.h"
#include "framework_ids.h"

const CRuntimeClass CException::classCException{"CException", nullptr};

BOOL CException::GetErrorMessage(char* buffer, UINT bufferSize, UINT* helpContext)
{
    if (helpContext != nullptr) *helpContext = 0;
    if (buffer != nullptr && bufferSize > 0) buffer[0] = '\0';
    return FALSE;
}

int CException::ReportError(UINT type, UINT messageId)
{
    char text[512];
    if (GetErrorMessage(text, sizeof text, nullptr) && text[0] != '\0') {
        return AfxMessageBox(text, type);
    }
    return AfxMessageBox(messageId != 0 ? messageId : IDP_INTERNAL_FAILURE, type);
}

// The pointer may dangle after this call, so a catcher makes it last.
void CException::Delete()
{
    if (m_bAutoDelete) delete this;
}
