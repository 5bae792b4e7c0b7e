// placeholder until the start-up module lands
