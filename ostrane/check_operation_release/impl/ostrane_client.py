"""Client of the workflow platform's (Ostrane) public JSON-RPC 2.0 API over
HTTPS, for asynchronous code, with a retry wrapper that tells errors worth
retrying from errors that end the call at once.

Calls of one client may run concurrently on the event loop that opened it;
they share its session and its limit of simultaneous connections.
"""

import functools
import json
import logging
import time
from asyncio import sleep

import aiohttp

logger = logging.getLogger(__name__)

# The platform's API address (scheme https) followed by "/api/public/v1/": a
# deployment setting, without a built-in value.
BASE_URL = None

MAX_RETRIES = 3
ERROR_CODES_TO_RETRY = (30, 35, 70, 80)
# Seconds allowed for one HTTP exchange.
TIMEOUT = 60
# Retries after server errors (status 500 or more) within one call; these are
# not counted against MAX_RETRIES.
MAX_SERVER_ERROR_RETRIES = 12
MAX_CONNECTIONS = 10

RETRY_PAUSE = 2
SERVER_ERROR_PAUSE = 5


class ExceptionToRetry(Exception):
    """A JSON-RPC error whose code is worth another attempt."""


class ExceptionToFail(Exception):
    """A JSON-RPC error that ends the call at once."""


def _is_server_error(e):
    return isinstance(e, aiohttp.ClientResponseError) and e.status >= 500


def retry(func):
    """Retries an asynchronous function; its result, or "Request failed!"."""

    @functools.wraps(func)
    async def wrapper(*args, **kwargs):
        attempts = 0
        server_errors = 0
        last_error = None
        while attempts < MAX_RETRIES:
            try:
                return await func(*args, **kwargs)
            except ExceptionToFail as e:
                logger.exception("Got exception: %s", e)
                last_error = e
                break
            except Exception as e:
                last_error = e
                if _is_server_error(e):
                    if server_errors >= MAX_SERVER_ERROR_RETRIES:
                        logger.exception("Got exception: %s", e)
                        break
                    server_errors += 1
                    logger.warning("Server error %s, retrying in %s s", e.status, SERVER_ERROR_PAUSE)
                    await sleep(SERVER_ERROR_PAUSE)
                    continue
                logger.exception("Got exception: %s", e)
                logger.info("Retrying")
                await sleep(RETRY_PAUSE)
                attempts += 1
        raise Exception("Request failed!") from last_error

    return wrapper


class OstraneClient(object):
    def __init__(self, token):
        self.token = token
        self.request_id = int(time.time())
        self.session = None

    async def __aenter__(self):
        self.session = aiohttp.ClientSession(
            # Certificates are verified (the connector's default).
            connector=aiohttp.TCPConnector(limit=MAX_CONNECTIONS),
            headers={
                "Authorization": "OAuth " + self.token,
                "Content-Type": "application/json",
                "Accept": "application/json",
            },
            raise_for_status=True,
        )
        return self

    async def __aexit__(self, exc_type, exc_value, tb):
        session, self.session = self.session, None
        if session is not None:
            await session.close()
        return False

    def __repr__(self):
        # The token stays out of every text form.
        return "<OstraneClient>"

    async def request(self, method, params):
        """Calls one JSON-RPC method; the value of the response's "result"."""
        if not BASE_URL:
            raise ValueError("BASE_URL is not configured")
        self.request_id += 1
        payload = {"id": self.request_id, "jsonrpc": "2.0", "method": method, "params": params}
        response = await self._request_with_retry(BASE_URL + method, payload)
        return response["result"]

    @retry
    async def _request_with_retry(self, url, payload):
        async with self.session.post(url, json=payload, timeout=aiohttp.ClientTimeout(total=TIMEOUT)) as resp:
            # Error statuses end the attempt before the body is looked at.
            resp.raise_for_status()
            resp_text = await resp.text()
        logger.info("Got response %s: %s", resp.status, resp_text)
        result = json.loads(resp_text)
        error = result.get("error") if isinstance(result, dict) else None
        if error:
            code = error.get("code") if isinstance(error, dict) else None
            if code in ERROR_CODES_TO_RETRY:
                raise ExceptionToRetry(error)
            raise ExceptionToFail(error)
        return result
