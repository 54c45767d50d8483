"""Client of the local service-ticket tool, which issues and checks service and
user tickets."""

import logging

from drovik.common.types.misc import HTTPHeader

logger = logging.getLogger(__name__)


class BRENN(object):
    TIMEOUT = 5
    SOURCE = "drovik"

    class Error(Exception):
        pass

    @classmethod
    def _client(cls):
        from drovik.common import auth, rest
        from drovik.common.config import Registry
        from drovik.common.fs import read_settings_value_from_file

        settings = Registry().common.brenn
        token = read_settings_value_from_file(settings.access_token)
        return rest.Client("http://localhost:{}/brenn".format(settings.port), auth=auth.Plain(token),
                           total_wait=cls.TIMEOUT)

    @classmethod
    def _get(cls, path, params, headers=None):
        from drovik.common import rest

        client = cls._client()
        target = client[path]
        if headers:
            jar = rest.Client.HEADERS()
            for name, value in headers.items():
                jar[name] = value
            target = target << jar
        try:
            return target.read(params)
        except rest.Client.HTTPError as ex:
            text = ex.response.text if ex.response is not None else str(ex)
            if ex.status == 403:
                logger.debug("Validation error: %s", text)
                try:
                    error = ex.response.json().get("error", text)
                except (ValueError, AttributeError):
                    error = text
                raise cls.Error(error)
            logger.exception("BRENNTool error")
            raise cls.Error(text)
        except rest.Client.TimeoutExceeded as ex:
            raise cls.Error("Timeout: " + str(ex))

    @classmethod
    def get_service_ticket(cls, dsts):
        """Tickets for the destination aliases configured in the tool: alias -> ticket."""
        assert dsts, "At least one destination is required"
        answer = cls._get("tickets", {"dsts": ",".join(dsts), "src": cls.SOURCE})
        if not answer:
            raise cls.Error("brenntool returned no keys")
        for alias, item in answer.items():
            if "error" in item:
                raise cls.Error(item["error"])
        return {alias: item["ticket"] for alias, item in answer.items()}

    @classmethod
    def check_service_ticket(cls, ticket, dst=SOURCE):
        return cls._get("checksrv", {"dst": dst}, {HTTPHeader.SERVICE_TICKET: ticket})

    @classmethod
    def check_user_ticket(cls, ticket):
        return cls._get("checkusr", {}, {HTTPHeader.USER_TICKET: ticket})
