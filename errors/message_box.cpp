// The boxed-message module.
