"""Random strings and names."""

import random as _random
import string

_ADJECTIVES = """
able active agile airy alert ample amber ancient angry apt arctic ardent artful ashen astute
autumn awake bald balmy bashful bold bouncy brave breezy bright brisk broad bronze bubbly busy
calm candid careful casual cheerful chilly civil clean clear clever cloudy clumsy cosmic cozy
crimson crisp curious curly daring dazzling deep dense eager early earnest easy elated electric
elegant empty epic even exact faint fair famous fancy fast fearless fierce fine firm flat fluffy
fond frank free fresh friendly frosty funny fuzzy gentle giant glad gleaming glossy golden good
graceful grand great green grumpy happy hardy hasty hearty heavy helpful hidden hollow honest
humble hungry icy idle jolly jovial keen kind large lazy light little lively lone loud loyal
lucky lunar magic mellow merry mighty mild misty modern modest muddy nimble noble odd patient
plain plucky polite proud quick quiet rapid rare ready regal rosy rough round royal rusty
sandy shiny shy silent silky silver simple sleepy slim smooth snowy soft solar solid spicy
steady stormy sturdy sunny swift tall tame tender tidy tiny tough tranquil vast velvet vivid
warm wary wild windy wise witty young zealous
""".split()

_ANIMALS = """
aardvark albatross alligator alpaca anteater antelope armadillo baboon badger barracuda bat
beaver bee beetle bison boar bobcat buffalo bull butterfly camel canary capybara caribou cat
caterpillar catfish chameleon cheetah chicken chimpanzee chinchilla chipmunk clam cobra cod
condor cougar cow coyote crab crane cricket crocodile crow cuckoo deer dingo dodo dog dolphin
donkey dove dragonfly duck eagle eel egret elephant elk emu falcon ferret finch firefly
flamingo fox frog gazelle gecko gerbil gibbon giraffe gnu goat goldfish goose gopher gorilla
grasshopper grouse gull hamster hare hawk hedgehog heron herring hippo hornet horse hummingbird
hyena ibex ibis iguana impala jackal jaguar jay jellyfish kangaroo kingfisher kiwi koala
ladybug lemming lemur leopard lion lizard llama lobster locust loon lynx macaw magpie mallard
manatee mandrill mink mole mongoose monkey moose mosquito moth mouse mule narwhal newt
nightingale ocelot octopus okapi opossum orca oryx ostrich otter owl ox oyster panda panther
parrot partridge peacock pelican penguin pheasant pig pigeon pike platypus pony porcupine
possum puffin puma quail rabbit raccoon ram rat raven reindeer rhino robin salamander salmon
sardine scorpion seahorse seal shark sheep shrew shrimp skunk sloth slug snail snake sparrow
spider squid squirrel starling stingray stork swan tapir termite tiger toad toucan trout
tuna turkey turtle viper vulture wallaby walrus wasp weasel whale wolf wolverine wombat
woodpecker yak zebra
""".split()


def random_string(length=8, characters=string.ascii_uppercase + string.digits):
    return "".join(_random.choice(characters) for _ in range(length))


def get_random_name():
    """An adjective, "-" and an animal name."""
    return _random.choice(_ADJECTIVES) + "-" + _random.choice(_ANIMALS)
