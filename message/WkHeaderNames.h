// The headers that the message carries as properties, and the MIME header names.
#pragma once

enum TWkHeaderTypes {
    htBCC,
    htCC,
    htControl,
    htDate,
    htDispositionNotify,
    htFollowUp,
    htFrom,
    htInReplyTo,
    htKeywords,
    htMessageID,
    htNewsgroups,
    htNNTPPostingHost,
    htOrganization,
    htPath,
    htPostingHost,
    htReceived,
    htReferences,
    htReplyTo,
    htReturnPath,
    htSender,
    htSubject,
    htTo,
    htUserFields,
    htXWirekit
};

struct TWkHeaderInfo {
    TWkHeaderTypes HeaderType;
    const char* HeaderName;
};

extern const TWkHeaderInfo WkHeaderXRef[24];
extern const char* const WkMimeHeaderNames[6];
