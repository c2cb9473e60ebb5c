// The application: runs the main dialog once and ends.
#pragma once

#include "framework.h"

class CTonvistaApp : public CWinApp {
public:
    BOOL InitInstance() override;
};
