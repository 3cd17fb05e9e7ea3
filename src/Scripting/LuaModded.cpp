// Script-engine binding; filled in by its module.
