# lineages
