"""OAuth token of the service API's application."""


def token(client_id=None, client_secret=None):
    """A token for the current user, the application identity filled from the
    settings server.auth.oauth.apps.api when not given."""
    if client_id is None or client_secret is None:
        try:
            from drovik.common.config import Registry
            app = Registry().server.auth.oauth.apps.api
            client_id = client_id if client_id is not None else app.client_id
            client_secret = client_secret if client_secret is not None else app.client_secret
        except (AttributeError, KeyError):
            pass
    from library.python.oauth import get_token
    return get_token(client_id=client_id, client_secret=client_secret)
