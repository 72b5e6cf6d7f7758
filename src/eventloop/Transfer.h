#pragma once

#include <curl/curl.h>

/// Results of Transfer::TransferDone.
enum TransferResult : int {
    TransferNothing = 0,
    TransferReleased = 1,  // the owner was released: it goes at the loop's next iteration
    TransferChanged = 2,
    TransferFinished = 3,
};

/// What the network loop calls on one easy handle's owner (a session): attach it to the loop's
/// multi handle, take it off again, tell it the handle's transfer ended. The loop deletes the
/// transfers still listed when it is destroyed. The owner sets CURLOPT_PRIVATE to its
/// Transfer* so that the loop finds it from a finished handle.
class Transfer {
public:
    virtual ~Transfer() = default;
    /// Puts the easy handle on `multi`; false when it could not (the owner retries later).
    virtual bool Attach(CURLM* multi) = 0;
    /// Takes the easy handle off the multi handle; a released owner then goes (DeleteLater).
    virtual void Detach() = 0;
    /// The handle's transfer ended with `curlCode`; a TransferResult.
    virtual int TransferDone(int curlCode) = 0;
};
