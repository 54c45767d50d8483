"""Credentials of requests to the service and its neighbours: each kind yields
the headers to send and prints a short description for logs (never the
credential itself).

    dict(OAuth("secret"))    # {"Authorization": "OAuth secret"}
    str(OAuth("secret"))     # "oauth token"
"""

import abc

from drovik.common.types.misc import HTTPHeader


# Headers that carry credentials: never logged, never sent on to another host.
SENSITIVE_HEADERS = frozenset(name.lower() for name in (
    HTTPHeader.AUTHORIZATION, HTTPHeader.ADMIN_AUTHORIZATION, "Proxy-Authorization", "Cookie", "Set-Cookie",
    HTTPHeader.SERVICE_TICKET, HTTPHeader.USER_TICKET,
))


class Authentication(abc.ABC):
    @abc.abstractmethod
    def __str__(self):
        """Description for logs."""

    @abc.abstractmethod
    def __iter__(self):
        """(header name, value) pairs to send."""

    def __repr__(self):
        return "<{}: {}>".format(type(self).__name__, self)


class NoAuth(Authentication):
    def __str__(self):
        return "none"

    def __iter__(self):
        return iter(())


class Plain(Authentication):
    def __init__(self, auth_token):
        self.__token = auth_token

    def __str__(self):
        return "plain"

    def __iter__(self):
        yield HTTPHeader.AUTHORIZATION, self.__token


class OAuth(Authentication):
    HEADER = HTTPHeader.AUTHORIZATION
    PREFIX = "OAuth "

    def __init__(self, token):
        self.token = token

    def __str__(self):
        return "oauth token"

    def __iter__(self):
        yield self.HEADER, self.PREFIX + self.token


class AdminOAuth(OAuth):
    HEADER = HTTPHeader.ADMIN_AUTHORIZATION


class GroupOAuth(OAuth):
    PREFIX = "OAuthTeam "

    def __str__(self):
        return "group oauth token"


class CorvithSession(Authentication):
    COOKIE_NAME = "Session_id"

    def __init__(self, session_id):
        self.session_id = session_id

    def __str__(self):
        return "Corvith session cookie"

    def __iter__(self):
        yield "Cookie", self.COOKIE_NAME + "=" + self.session_id


class Session(Authentication):
    """A task session: the task token when there is one, else the user's token."""

    def __init__(self, user_token, task_token):
        self.__user_token = user_token or None
        self.__task_token = task_token or None

    @property
    def user_token(self):
        return self.__user_token

    @property
    def task_token(self):
        return self.__task_token

    @task_token.setter
    def task_token(self, value):
        self.__task_token = value

    @task_token.deleter
    def task_token(self):
        self.__task_token = None

    def __str__(self):
        words = [word for word, token in (("user", self.__user_token), ("task", self.__task_token)) if token]
        return " ".join(words or ["empty"]) + " session"

    def __iter__(self):
        if self.__task_token:
            return iter(OAuth(self.__task_token))
        if self.__user_token:
            return iter(OAuth(self.__user_token))
        return iter(())


class BrennSession(Authentication):
    """Service ticket and, optionally, user ticket of the service-ticket tool."""

    def __init__(self, service_ticket, user_ticket=None):
        self.service_ticket = service_ticket
        self.user_ticket = user_ticket

    def __str__(self):
        return "BRENN"

    def __iter__(self):
        yield HTTPHeader.SERVICE_TICKET, self.service_ticket
        if self.user_ticket:
            yield HTTPHeader.USER_TICKET, self.user_ticket
