"""A chat bot of the public Telegram Bot API."""

import logging

from drovik.common.context import LoggerLevelChanger
from drovik.common.enum import Enum

API_URL = "https://api.telegram.org/bot"


class Method(Enum):
    Enum.preserve_order()
    SEND_MESSAGE = "sendMessage"
    SEND_STICKER = "sendSticker"
    GET_UPDATES = "getUpdates"
    GET_ME = "getMe"
    GET_CHAT = "getChat"
    DELETE_MESSAGE = "deleteMessage"
    PIN_CHAT_MESSAGE = "pinChatMessage"
    GET_CHAT_ADMINISTRATORS = "getChatAdministrators"
    GET_CHAT_MEMBER = "getChatMember"


class ParseMode(Enum):
    MARKDOWN = "Markdown"
    HTML = "HTML"


class Sticker(object):
    PIKACHU = "CAADAgADGAADwnSaCGnA-ynBYjL-Ag"


class TelegramError(Exception):
    pass


class TelegramBot(object):
    REQUEST_TIMEOUT = 30
    api_url = API_URL

    def __init__(self, bot_token, logger=logging):
        self.token = bot_token
        self.logger = logger

    def _call(self, method, http_method="GET", **params):
        import requests
        self.logger.debug("Telegram bot call %s with %r", method, params)
        url = "{}{}/{}".format(self.api_url, self.token, method)
        try:
            # The URL carries the token: the HTTP library must not log it.
            with LoggerLevelChanger(logging.getLogger("urllib3"), logging.INFO):
                if http_method == "POST":
                    response = requests.post(url, data=params, timeout=self.REQUEST_TIMEOUT)
                else:
                    response = requests.get(url, params=params, timeout=self.REQUEST_TIMEOUT)
                return response.json()
        except Exception as ex:
            raise TelegramError("Telegram call {} failed: {}".format(method, type(ex).__name__))

    def send_message(self, chat_id, text, parse_mode="", **kwargs):
        return self._call(Method.SEND_MESSAGE, "POST", chat_id=chat_id, text=text, parse_mode=parse_mode, **kwargs)

    def send_sticker(self, chat_id, sticker, **kwargs):
        return self._call(Method.SEND_STICKER, chat_id=chat_id, sticker=sticker, **kwargs)

    def delete_message(self, chat_id, message_id):
        return self._call(Method.DELETE_MESSAGE, "POST", chat_id=chat_id, message_id=message_id)

    def get_updates(self, offset=None, **kwargs):
        if offset is not None:
            kwargs["offset"] = offset
        return self._call(Method.GET_UPDATES, **kwargs)

    def get_me(self):
        return self._call(Method.GET_ME)

    def get_chat(self, chat_id):
        return self._call(Method.GET_CHAT, chat_id=chat_id)

    def get_chat_administrators(self, chat_id):
        return self._call(Method.GET_CHAT_ADMINISTRATORS, chat_id=chat_id)

    def pin_message(self, chat_id, message_id, disable_notification=True):
        return self._call(Method.PIN_CHAT_MESSAGE, chat_id=chat_id, message_id=message_id,
                          disable_notification=disable_notification)

    def get_chat_member(self, chat_id, user_id):
        return self._call(Method.GET_CHAT_MEMBER, chat_id=chat_id, user_id=user_id)
