"""Settings of the task box: the service's settings registry with the task
box's own defaults as one more base layer."""

from drovik.common import config as common_config


class Registry(common_config.Registry):
    @property
    def base_files(self):
        return super(Registry, self).base_files + [common_config.package_file(__file__, "etc", ".settings.yaml")]
