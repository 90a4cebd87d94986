// A news article.
#pragma once

#include "WkMessage.h"

// A news article adds nothing to TWkMessage but its class name.
class TWkNewsArticle : public TWkMessage {
public:
    const char* ClassName() const override { return "TWkNewsArticle"; }
};
