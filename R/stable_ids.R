# Tax ids that stay
