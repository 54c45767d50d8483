"""Error classes of the wrapper and the rule that gives an error received from the
proxy or the native driver its class."""

from zr.common import PrettyPrintableDict, ZrError, ZrResponseError
from zr.kson import kson_to_json

from .common import hide_auth_headers, hide_auth_headers_in_request_info, hide_secure_vault

ZrHttpResponseError = ZrResponseError


class ZrOperationFailedError(ZrError):
    """An operation ended unsuccessfully while being waited for."""

    def __init__(self, id, state, error, stderrs, url):
        inner_errors = []
        if error is not None:
            inner_errors.append(error)
        if stderrs:
            failed_job = stderrs[0]
            failed_job_error = failed_job["error"]
            if "stderr" in failed_job:
                failed_job_error = dict(failed_job_error)
                attributes = dict(failed_job_error.get("attributes", {}))
                attributes["stderr"] = failed_job["stderr"]
                failed_job_error["attributes"] = attributes
            inner_errors.append(failed_job_error)
        attributes = {"id": id, "state": state, "stderrs": stderrs, "url": url}
        super(ZrOperationFailedError, self).__init__(
            "Operation {0} {1}".format(id, state), attributes=attributes, inner_errors=inner_errors
        )


class ZrRequestRateLimitExceeded(ZrResponseError):
    """Request rate limit exceeded."""


class ZrRequestQueueSizeLimitExceeded(ZrResponseError):
    """Request queue size limit exceeded."""


class ZrRpcUnavailable(ZrResponseError):
    """RPC unavailable."""


class ZrConcurrentOperationsLimitExceeded(ZrResponseError):
    """Too many concurrent operations."""


class ZrMasterDisconnectedError(ZrResponseError):
    """The master disconnected from the scheduler."""


class ZrRequestTimedOut(ZrResponseError):
    """The request timed out."""


class ZrNoSuchTransaction(ZrResponseError):
    """No such transaction."""


class ZrAccountLimitExceeded(ZrResponseError):
    """Account limit exceeded."""


class ZrMasterCommunicationError(ZrResponseError):
    """Master communication error."""


class ZrChunkUnavailable(ZrResponseError):
    """Chunk unavailable."""


class ZrCedarTransactionLockConflict(ZrResponseError):
    """Lock conflict in the metadata tree."""


ZrConcurrentTransactionLockConflict = ZrCedarTransactionLockConflict


class ZrTabletTransactionLockConflict(ZrResponseError):
    """Tablet transaction lock conflict."""


class ZrNoSuchService(ZrResponseError):
    """No such service."""


class ZrTabletIsInIntermediateState(ZrResponseError):
    """Tablet in an intermediate state."""


class ZrNoSuchTablet(ZrResponseError):
    """No such tablet."""


class ZrTabletNotMounted(ZrResponseError):
    """Tablet not mounted."""


class ZrNoSuchCell(ZrResponseError):
    """No such cell."""


class ZrTransportError(ZrResponseError):
    """Transport error."""


class ZrAllTargetNodesFailed(ZrResponseError):
    """All target nodes of a chunk write failed."""


class ZrRetriableArchiveError(ZrResponseError):
    """Operation progress outdated and the archive request failed."""


class ZrResolveError(ZrResponseError):
    """Node not found."""


class ZrRowIsBlocked(ZrResponseError):
    """Row is blocked."""


class ZrBlockedRowWaitTimeout(ZrResponseError):
    """Timed out waiting on a blocked row."""


def _request_info_of(response):
    return hide_auth_headers_in_request_info(getattr(response, "request_info", None) or {})


class ZrProxyUnavailable(ZrError):
    """The proxy answered HTTP 500 or 503."""

    def __init__(self, response):
        self.response = response
        attributes = {"url": response.url, "request_info": _request_info_of(response)}
        inner_errors = []
        error = response.error() if hasattr(response, "error") else None
        if error is not None:
            inner_errors.append(error)
        super(ZrProxyUnavailable, self).__init__("Proxy is unavailable", attributes=attributes, inner_errors=inner_errors)

    def __reduce__(self):
        return ZrError.__reduce__(self)


class ZrIncorrectResponse(ZrError):
    """The proxy's body could not be decoded."""

    def __init__(self, message, response):
        self.response = response
        try:
            body = response.text
        except Exception:
            body = ""
        if len(body) > 100:
            body = body[:100] + "...truncated"
        attributes = {
            "url": response.url,
            "headers": hide_auth_headers(dict(response.headers)),
            "request_info": _request_info_of(response),
            "body": body,
        }
        super(ZrIncorrectResponse, self).__init__(message, attributes=attributes)

    def __reduce__(self):
        return ZrError.__reduce__(self)


class ZrTokenError(ZrError):
    """A problem with the authentication token."""


class ZrRetriableError(Exception):
    """Raised by the test-only chaos monkey; always retried."""


class ZrTransactionPingError(BaseException):
    """Raised inside the main thread when a transaction ping failed."""


_CLASS_BY_PREDICATE = [
    ("is_request_queue_size_limit_exceeded", ZrRequestQueueSizeLimitExceeded),
    ("is_master_disconnected", ZrMasterDisconnectedError),
    ("is_concurrent_operations_limit_reached", ZrConcurrentOperationsLimitExceeded),
    ("is_request_timed_out", ZrRequestTimedOut),
    ("is_no_such_transaction", ZrNoSuchTransaction),
    ("is_account_limit_exceeded", ZrAccountLimitExceeded),
    ("is_master_communication_error", ZrMasterCommunicationError),
    ("is_chunk_unavailable", ZrChunkUnavailable),
    ("is_concurrent_transaction_lock_conflict", ZrConcurrentTransactionLockConflict),
    ("is_tablet_transaction_lock_conflict", ZrTabletTransactionLockConflict),
    ("is_cedar_transaction_lock_conflict", ZrCedarTransactionLockConflict),
    ("is_tablet_in_intermediate_state", ZrTabletIsInIntermediateState),
    ("is_no_such_tablet", ZrNoSuchTablet),
    ("is_tablet_not_mounted", ZrTabletNotMounted),
    ("is_rpc_unavailable", ZrRpcUnavailable),
    ("is_all_target_nodes_failed", ZrAllTargetNodesFailed),
    ("is_transport_error", ZrTransportError),
    ("is_retriable_archive_error", ZrRetriableArchiveError),
    ("is_resolve_error", ZrResolveError),
    ("is_row_is_blocked", ZrRowIsBlocked),
    ("is_blocked_row_wait_timeout", ZrBlockedRowWaitTimeout),
    ("is_no_such_cell", ZrNoSuchCell),
]


def create_response_error(underlying_error):
    """The most specific ZrResponseError subclass for the system's error (no such transaction, concurrent
    operations limit, ...)."""
    error = ZrResponseError(underlying_error)
    for predicate, cls in _CLASS_BY_PREDICATE:
        if getattr(error, predicate)():
            return cls(underlying_error)
    return error


def create_http_response_error(underlying_error, url, request_headers, response_headers, params):
    """`create_response_error`, with the URL, the headers (credentials hidden) and the parameters (secure vault
    hidden) of the request attached."""
    error = create_response_error(underlying_error)
    error.message = "Received HTTP response with error"
    Exception.__init__(error, error.message)
    error.attributes.update(
        {
            "url": url,
            "request_headers": PrettyPrintableDict(hide_auth_headers(request_headers or {})),
            "response_headers": PrettyPrintableDict(hide_auth_headers(response_headers or {})),
            "params": PrettyPrintableDict(kson_to_json(hide_secure_vault(params)) if params is not None else {}),
            "transparent": True,
        }
    )
    return error
