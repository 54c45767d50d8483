"""The asynchronous client of umbrex over aiohttp, with retries by tenacity."""

import asyncio
import functools
import json

import aiohttp
import tenacity

from umbrexer.exceptions import ConnectionError, HTTPError, TransportError
from umbrexer.umbrexer import URL, BaseUmbrex


class AsyncUmbrex(BaseUmbrex):
    def __init__(self, url=URL, timeout=1, retries=3, session=None, **kwargs):
        super(AsyncUmbrex, self).__init__(url, timeout, retries, session, **kwargs)
        self.session = session or aiohttp.ClientSession()
        # Waits before attempt n + 1: backoff_factor * 2 ** (n - 1).
        self._sleep = asyncio.sleep
        self._retrying = dict(
            stop=tenacity.stop_after_attempt(self.retries + 1),
            wait=tenacity.wait_exponential(multiplier=self.backoff_factor, exp_base=2),
            retry=tenacity.retry_if_exception(self._is_retriable),
            sleep=lambda seconds: self._sleep(seconds),
            reraise=True,
        )

    def _is_retriable(self, error):
        return isinstance(error, HTTPError) and getattr(error.response, 'status', None) in self.status_forcelist

    async def _close(self):
        await self.session.close()

    async def custom_method(
        self, http_method, umbrex_method, required_fields=None, exclusive_fields=None, headers=None, **extra
    ):
        payload = self._build_payload(umbrex_method, required_fields, exclusive_fields, extra)
        return await self._make_request(http_method, payload, headers or {})

    async def _make_request(self, http_method, payload, headers):
        return await self._req(http_method, **self._request_arguments(http_method, payload, headers))

    async def _do_req(self, http_method, **kwargs):
        self._check_url()
        timeout = aiohttp.ClientTimeout(total=self.timeout)
        try:
            async with self.session.request(http_method, self.url, timeout=timeout, **kwargs) as response:
                response.raise_for_status()
                return await response.text()
        except aiohttp.ClientResponseError as e:
            raise HTTPError(e) from None
        except aiohttp.ClientConnectionError as e:
            raise ConnectionError(e) from None
        except aiohttp.ClientError as e:
            raise TransportError(e) from None

    async def _req(self, http_method, **kwargs):
        text = await tenacity.AsyncRetrying(**self._retrying)(self._do_req, http_method, **kwargs)
        data = json.loads(text)
        self._raise_error(data)
        return data


def _coroutine_method(name):
    shared = getattr(BaseUmbrex, name)

    @functools.wraps(shared)
    async def method(self, *args, **kwargs):
        return await shared(self, *args, **kwargs)

    return method


for _name in ('userinfo', 'login', 'sessionid', 'oauth', 'lcookie', 'checkip'):
    setattr(AsyncUmbrex, _name, _coroutine_method(_name))
del _name
