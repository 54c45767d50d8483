"""Network helpers of the kernel."""
