// Exceptions thrown by pointer and reported to the user in a message box.
#pragma once

#include <windows.h>

// Class name and base of a class, for run-time kind checks.
struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;

    bool IsDerivedFrom(const CRuntimeClass* base) const
    {
        for (const CRuntimeClass* c = this; c != nullptr; c = c->m_pBaseClass) {
            if (c == base) return true;
        }
        return false;
    }
};

class CException {
public:
    explicit CException(BOOL autoDelete = TRUE) : m_bAutoDelete(autoDelete) {}
    virtual ~CException() = default;
    CException(const CException&) = delete;
    CException& operator=(const CException&) = delete;

    static const CRuntimeClass classCException;
    virtual const CRuntimeClass* GetRuntimeClass() const { return &classCException; }
    bool IsKindOf(const CRuntimeClass* c) const { return GetRuntimeClass()->IsDerivedFrom(c); }

    // Fills buffer with a text for the user; FALSE when there is none.
    virtual BOOL GetErrorMessage(char* buffer, UINT bufferSize, UINT* helpContext = nullptr);
    // Shows GetErrorMessage's text, or string messageId when there is none, in a message box.
    virtual int ReportError(UINT type = MB_OK, UINT messageId = 0);
    // Deletes the object when it was created for deletion by its catcher.
    void Delete();

    BOOL m_bAutoDelete;
};

// Thrown after the user has been told about invalid input; carries no text of its own.
class CUserException : public CException {};

// Thrown when a GDI object cannot be created.
class CResourceException : public CException {};
